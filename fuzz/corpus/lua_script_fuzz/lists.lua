nums[1] = 5 return nums + 7, pcall(function() ips[1] = 1 end)
