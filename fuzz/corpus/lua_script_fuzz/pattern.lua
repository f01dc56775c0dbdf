local s = string.rep("a", 24)
local p = string.rep("a*", 24) .. "b"
local ok = pcall(string.gsub, s, p, "%0")
for w in s:gmatch(p) do end
return s:find(p), ok
