-- One phase of the Ardour test, run by ardour7-lua: the argument names a
-- Lua file returning the phase's settings (run-ardour-test.sh writes it).
--
--   mode "create": a new session at the given rate with the given tracks,
--   each a test signal followed by its plug-ins, a finite check after the
--   signal and after every plug-in.
--   mode "reopen": the saved session opened again.
-- Then, in both: a second of audio, the latencies read, parameters set
-- away from their defaults where asked, the transport run, the checks and
-- the VST3 values read, the session saved where asked.
--
-- Everything it learns it prints as lines of words for the script to
-- read; "result ok" at the end says the phase ran to completion.

local config = dofile (arg[1])

local function say (...)
	local words = {}
	for _, v in ipairs ({...}) do
		words[#words + 1] = tostring (v)
	end
	print (table.concat (words, " "))
	io.stdout:flush ()
end

-- Plug-in and route names go into lines of words: no spaces.
local function word (text)
	return (tostring (text):gsub ("%s", "_"))
end

local function fail (...)
	say ("error", ...)
	say ("result failed")
	os.exit (1)
end

-- How many parameters of each plug-in are set away from their defaults.
local setCount = 12

local signalName = "Orvik Test Signal"
local checkName = "Orvik Finite Check"

local function formatOf (proc)
	local insert = proc:to_insert ()
	if insert:isnil () then
		return nil
	end
	local kind = insert:type ()
	if kind == ARDOUR.PluginType.LV2 then
		return "LV2"
	elseif kind == ARDOUR.PluginType.VST3 then
		return "VST3"
	end
	return nil
end

local function roll (seconds)
	Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
	ARDOUR.LuaAPI.usleep (math.floor (seconds * 1000000))
	Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
	ARDOUR.LuaAPI.usleep (200000)
end

-- Ardour names an LV2 property after its URI; the part after the plug-in's
-- own URI is the parameter's id.
local function controlName (control)
	return word ((control:name ():gsub ("^property%-.*:", "")))
end

-- The parameters each plug-in leaves out of the values set, by the names
-- Ardour gives them (see run-ardour-test.sh).
local skipped = {}
for name, list in pairs (config.skip or {}) do
	skipped[name] = skipped[name] or {}
	for _, skip in ipairs (list) do
		skipped[name][skip] = true
	end
end

-- The controls of a plug-in that a user would set: not the format's own
-- switches (Ardour names LV2's "hidden"), not bypass, with a range, and not
-- left out.
local function userControls (proc)
	local list = {}
	local skip = skipped[proc:name ()] or {}
	local automatable = proc:to_automatable ()
	for parameter in automatable:all_automatable_params ():iter () do
		local control = automatable:automation_control (parameter, false)
		if not control:isnil () then
			local name = control:name ()
			if name ~= "hidden" and not name:lower ():find ("bypass") and control:upper () > control:lower ()
			   and not skip[name] and not skip[controlName (control)] then
				list[#list + 1] = control
			end
		end
	end
	return list
end

-- Every plug-in of ours and every check on the session's tracks, in order.
local function survey ()
	local found = {}
	for route in Session:get_tracks ():iter () do
		local i = 0
		local position = 0
		local last = "signal"
		while true do
			local proc = route:nth_plugin (i)
			if proc:isnil () then
				break
			end
			local format = formatOf (proc)
			if format then
				found[#found + 1] = { kind = "plugin", route = route, proc = proc, format = format, position = position }
				last = proc:name ()
				position = position + 1
			elseif proc:name () == checkName then
				found[#found + 1] = { kind = "check", route = route, proc = proc, after = last }
			end
			i = i + 1
		end
	end
	return found
end

local function reportLatencies (found)
	for _, item in ipairs (found) do
		if item.kind == "plugin" then
			say ("latency", word (item.route:name ()), item.position, item.format, word (item.proc:name ()), item.proc:signal_latency ())
		end
	end
	for route in Session:get_tracks ():iter () do
		say ("route_latency", word (route:name ()), route:signal_latency ())
	end
end

local function reportChecks (found)
	for _, item in ipairs (found) do
		if item.kind == "check" then
			local stats = item.proc:to_insert ():plugin (0):to_luaproc ():shmem ():to_float (0):array ()
			say ("check", word (item.route:name ()), word (item.after), "seen=" .. string.format ("%.0f", stats[1]),
			     "nonfinite=" .. string.format ("%.0f", stats[2]), "peak=" .. string.format ("%.6g", stats[3]))
		end
	end
end

local function reportValues (found)
	for _, item in ipairs (found) do
		-- Ardour keeps the values of VST3 parameters itself; LV2 values live
		-- only in the plug-in's state.
		if item.kind == "plugin" and item.format == "VST3" then
			for index, control in ipairs (userControls (item.proc)) do
				if index > setCount then
					break
				end
				say ("value", word (item.route:name ()), item.position, item.format, word (item.proc:name ()), controlName (control),
				     string.format ("%.6f", control:get_value ()), string.format ("default=%.6f", control:normal ()))
			end
		end
	end
end

-- Away from the default: 0.8 of the range for parameters whose default
-- lies in its lower half, the bottom otherwise (Ardour sets a switch for
-- any value above it). The first twelve of a plug-in.
local function setParameters (found)
	for _, item in ipairs (found) do
		if item.kind == "plugin" then
			local count = 0
			for index, control in ipairs (userControls (item.proc)) do
				if index > setCount then
					break
				end
				local low, high = control:lower (), control:upper ()
				local at = (control:normal () - low) / (high - low)
				control:set_value (at < 0.5 and low + (high - low) * 0.8 or low, PBD.GroupControlDisposition.NoGroup)
				count = index
			end
			say ("set", word (item.route:name ()), item.position, item.format, word (item.proc:name ()), count)
		end
	end
end

local function newProcessor (id, kind)
	local proc = ARDOUR.LuaAPI.new_plugin (Session, id, kind, "")
	if proc:isnil () then
		return nil
	end
	return proc
end

local function build ()
	local signal = ARDOUR.PluginType.Lua
	-- All tracks first, so their ports exist before any plug-in loads.
	local routes = {}
	for t, track in ipairs (config.tracks) do
		local list = Session:new_audio_track (2, 2, nil, 1, track.name, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
		if list:size () ~= 1 then
			-- Ardour could not register the track's ports with JACK.
			say ("infrastructure", "track", word (track.name))
			say ("result failed")
			os.exit (3)
		end
		routes[t] = list:front ()
	end
	for t, track in ipairs (config.tracks) do
		local route = routes[t]
		local position = 0
		local function append (proc)
			if route:add_processor_by_index (proc, position, nil, true) ~= 0 then
				fail ("add", word (track.name), word (proc:name ()))
			end
			position = position + 1
		end
		local source = newProcessor (signalName, signal)
		if not source then
			fail ("lua-script", word (signalName))
		end
		append (source)
		append (newProcessor (checkName, signal))
		for _, plugin in ipairs (track.plugins) do
			local kind = plugin.format == "LV2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3
			local proc = newProcessor (plugin.id, kind)
			if not proc then
				say ("load", word (track.name), plugin.format, word (plugin.name), "failed")
			else
				append (proc)
				say ("load", word (track.name), plugin.format, word (plugin.name), "ok")
				append (newProcessor (checkName, signal))
			end
		end
	end
end

-- Tracks stay unconnected: the signal is made on them and checked on them,
-- and Ardour's thread that connects new ports, racing the one that makes
-- them, was seen to garble its requests to the JACK server.
ARDOUR.config ():set_input_auto_connect (ARDOUR.AutoConnectOption.ManualConnect or 0)
ARDOUR.config ():set_output_auto_connect (ARDOUR.AutoConnectOption.ManualConnect or 0)

if AudioEngine:set_backend ("JACK", "", "") == nil then
	say ("infrastructure", "backend")
	os.exit (3)
end

if config.mode == "create" then
	if not create_session (config.folder, config.name, config.rate) then
		say ("infrastructure", "create_session")
		os.exit (3)
	end
else
	if not load_session (config.folder, config.name) then
		say ("infrastructure", "load_session")
		os.exit (3)
	end
end
say ("phase", "session-open", "rate=" .. Session:nominal_sample_rate ())

if config.mode == "create" then
	build ()
end

local found = survey ()
say ("phase", "built")

-- The plug-ins report latency as they run: a second of audio first.
roll (1.0)
reportLatencies (found)
if config.set_parameters then
	setParameters (found)
end
roll (config.seconds)
reportChecks (found)
reportValues (found)

if config.save then
	Session:save_state ("", false, false, false, false, false)
	say ("phase", "saved")
end
close_session ()
say ("result ok")
