# Per-IP challenge deltas of a bot-challenge log window, as an operator would compute them
# with awk: +1 per accepted challenge for the address of its first sighting, -1 per challenge
# issued at least 30 minutes ago and never accepted. Run with TZ=UTC.
function field(name,   m) {
  if (match($0, "\"" name "\":\"[^\"]*\"")) {
    m = substr($0, RSTART + length(name) + 4, RLENGTH - length(name) - 5)
    return m
  }
  return ""
}
BEGIN { now = systime(); ttl = 1800 }
{
  msg = field("msg")
  if (msg != "new challenge issued" && msg != "challenge accepted") next
  id = field("challenge")
  if (id == "") next
  if (!(id in ip)) {
    ip[id] = field("x-forwarded-for")
    t = field("time")
    issued[id] = mktime(substr(t, 1, 4) " " substr(t, 6, 2) " " substr(t, 9, 2) " " \
                        substr(t, 12, 2) " " substr(t, 15, 2) " " substr(t, 18, 2))
  }
  if (msg == "challenge accepted") accepted[id] = 1
}
END {
  for (id in ip) {
    if (id in accepted) delta[ip[id]]++
    else if (now - issued[id] >= ttl) delta[ip[id]]--
  }
  for (a in delta) if (delta[a] != 0) print a, delta[a]
}
