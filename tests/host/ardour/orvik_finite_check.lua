ardour {
	["type"]    = "dsp",
	name        = "Orvik Finite Check",
	category    = "Utility",
	license     = "GPL-3.0-or-later",
	author      = "Orvik",
	description = [[Passes audio through unchanged and counts, for the Ardour test, the samples it saw, those that were not finite and the largest magnitude, in its shared memory: three floats in that order.]]
}

function dsp_ioconfig ()
	return { { audio_in = 2, audio_out = 2 } }
end

function dsp_init (rate)
	self:shmem ():allocate (3)
	self:shmem ():clear ()
end

function dsp_run (ins, outs, n_samples)
	local stats = self:shmem ():to_float (0):array ()
	local seen, bad, peak = stats[1], stats[2], stats[3]
	for c = 1, #ins do
		if ins[c] ~= outs[c] then
			ARDOUR.DSP.copy_vector (outs[c], ins[c], n_samples)
		end
		local a = outs[c]:array ()
		for i = 1, n_samples do
			local x = a[i]
			-- x - x is 0 for every finite x and NaN for infinities and NaN.
			if x - x ~= 0 then
				bad = bad + 1
			elseif x > peak then
				peak = x
			elseif -x > peak then
				peak = -x
			end
		end
		seen = seen + n_samples
	end
	stats[1] = seen
	stats[2] = bad
	stats[3] = peak
end
