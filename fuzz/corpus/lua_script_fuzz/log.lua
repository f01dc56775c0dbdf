require('korrin.log').Info('n=', #nums, err, {})
return tostring(err), string.format('%s', ips)
