local d = require('korrin.geodata').BuildDomainMatcher('example.org', 'keyword:ads')
return d:Match('x.example.org'), d:matchAny('ads.net')
