local g = require('korrin.geodata')
local m = g.BuildIPMatcher('10.0.0.0/8')
local a, b = m:FilterIPs(ips)
return #a, tostring(a[1]), m:Match(a[1])
