ardour {
	["type"]    = "dsp",
	name        = "Orvik Test Signal",
	category    = "Utility",
	license     = "GPL-3.0-or-later",
	author      = "Orvik",
	description = [[Replaces its input with white noise at a quarter of full scale, a different sequence per channel: the signal the Ardour test plays through the plug-ins.]]
}

function dsp_ioconfig ()
	return { { audio_in = 2, audio_out = 2 } }
end

local chunk = 8192
local noise = nil
local generator = nil

function dsp_init (rate)
	noise = ARDOUR.DSP.DspShm (chunk)
	generator = ARDOUR.DSP.Generator ()
end

function dsp_run (ins, outs, n_samples)
	for c = 1, #outs do
		local done = 0
		while done < n_samples do
			local n = math.min (chunk, n_samples - done)
			generator:run (noise:to_float (0), n)
			ARDOUR.DSP.memset (outs[c]:offset (done), 0, n)
			ARDOUR.DSP.mix_buffers_with_gain (outs[c]:offset (done), noise:to_float (0), n, 0.25)
			done = done + n
		end
	end
end
