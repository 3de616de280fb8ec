// The Lua scripts behind RedisRoomState. Each runs atomically in Redis, so two instances can
// never both take one code, seat a third DJ or end one room twice. Time is Redis's own clock
// (TIME, in milliseconds), the one clock every instance shares.
//
// Keys: talvora:room:CODE (hash: relay, id, peers, active, created, deadline),
// talvora:room-id:ID (the code holding room number ID), talvora:deadlines (sorted set of
// "CODE ID RELAY" by deadline: every live room, reserved ones included), talvora:waiting (set of
// the same members for rooms with one DJ in), talvora:load (hash: relay -> live rooms),
// talvora:limit:KIND:ADDRESS (token bucket). Room keys also expire in Redis a grace period past
// their deadline, so nothing outlives a deployment that stopped sweeping.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace talvora::rooms::redis_scripts {

enum Index : std::size_t { reserve, activate, cancel, join, peers, remove, expire, allow, counts };

inline constexpr const char* kPrelude = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local DEADLINES, WAITING, LOAD = 'talvora:deadlines', 'talvora:waiting', 'talvora:load'
local function room_key(code) return 'talvora:room:' .. code end
local function id_key(id) return 'talvora:room-id:' .. id end
local function expire_at(code, id, deadline, grace)
  redis.call('PEXPIREAT', room_key(code), deadline + grace)
  redis.call('PEXPIREAT', id_key(id), deadline + grace)
end
)lua";

// ARGV: code, id, max rooms, lease ms, grace ms, relay names in order of preference on ties.
inline constexpr const char* kReserve = R"lua(
local code, id = ARGV[1], ARGV[2]
if redis.call('ZCARD', DEADLINES) >= tonumber(ARGV[3]) then return {'limit'} end
if redis.call('EXISTS', room_key(code)) == 1 or redis.call('EXISTS', id_key(id)) == 1 then
  return {'taken'}
end
local chosen, least = nil, nil
for i = 6, #ARGV do
  local load = tonumber(redis.call('HGET', LOAD, ARGV[i]) or '0')
  if least == nil or load < least then chosen, least = ARGV[i], load end
end
if chosen == nil then return {'none'} end
local deadline = now + tonumber(ARGV[4])
redis.call('HSET', room_key(code), 'relay', chosen, 'id', id, 'peers', 0, 'active', 0,
           'created', now, 'deadline', deadline)
redis.call('SET', id_key(id), code)
expire_at(code, id, deadline, tonumber(ARGV[5]))
redis.call('ZADD', DEADLINES, deadline, code .. ' ' .. id .. ' ' .. chosen)
redis.call('HINCRBY', LOAD, chosen, 1)
return {'ok', chosen}
)lua";

// ARGV: code, id, waiting ms, lifetime ms, grace ms. 1 when the reservation became a room.
inline constexpr const char* kActivate = R"lua(
local code, id = ARGV[1], ARGV[2]
local f = redis.call('HMGET', room_key(code), 'id', 'active', 'relay')
if f[1] ~= id or f[2] ~= '0' then return 0 end
local deadline = now + math.min(tonumber(ARGV[3]), tonumber(ARGV[4]))
redis.call('HSET', room_key(code), 'active', 1, 'peers', 1, 'created', now, 'deadline', deadline)
expire_at(code, id, deadline, tonumber(ARGV[5]))
local member = code .. ' ' .. id .. ' ' .. f[3]
redis.call('ZADD', DEADLINES, deadline, member)
redis.call('SADD', WAITING, member)
return 1
)lua";

// ARGV: code, id.
inline constexpr const char* kCancel = R"lua(
local code, id = ARGV[1], ARGV[2]
local f = redis.call('HMGET', room_key(code), 'id', 'active', 'relay')
if f[1] ~= id or f[2] ~= '0' then return 0 end
redis.call('DEL', room_key(code), id_key(id))
redis.call('ZREM', DEADLINES, code .. ' ' .. id .. ' ' .. f[3])
redis.call('HINCRBY', LOAD, f[3], -1)
return 1
)lua";

// ARGV: code, lifetime ms, grace ms. {'joined'|'full', relay, id} or {'missing'}.
inline constexpr const char* kJoin = R"lua(
local code = ARGV[1]
local f = redis.call('HMGET', room_key(code), 'active', 'peers', 'created', 'deadline', 'relay', 'id')
if f[1] ~= '1' or tonumber(f[4]) <= now then return {'missing'} end
if tonumber(f[2]) >= 2 then return {'full', f[5], f[6]} end
local deadline = tonumber(f[3]) + tonumber(ARGV[2])
redis.call('HSET', room_key(code), 'peers', tonumber(f[2]) + 1, 'deadline', deadline)
expire_at(code, f[6], deadline, tonumber(ARGV[3]))
local member = code .. ' ' .. f[6] .. ' ' .. f[5]
redis.call('ZADD', DEADLINES, deadline, member)
redis.call('SREM', WAITING, member)
return {'joined', f[5], f[6]}
)lua";

// ARGV: code. The DJs in a visible room, 0 when there is none.
inline constexpr const char* kPeers = R"lua(
local f = redis.call('HMGET', room_key(ARGV[1]), 'active', 'peers', 'deadline')
if f[1] ~= '1' or tonumber(f[3]) <= now then return 0 end
return tonumber(f[2])
)lua";

// ARGV: code. {relay, id} of the room this call ended, or {}.
inline constexpr const char* kRemove = R"lua(
local code = ARGV[1]
local f = redis.call('HMGET', room_key(code), 'active', 'deadline', 'relay', 'id')
if f[1] ~= '1' or tonumber(f[2]) <= now then return {} end
local member = code .. ' ' .. f[4] .. ' ' .. f[3]
redis.call('DEL', room_key(code), id_key(f[4]))
redis.call('ZREM', DEADLINES, member)
redis.call('SREM', WAITING, member)
redis.call('HINCRBY', LOAD, f[3], -1)
return {f[3], f[4]}
)lua";

// ARGV: batch size. {relay, id, relay, id, ...} of the rooms ended now.
inline constexpr const char* kExpire = R"lua(
local due = redis.call('ZRANGEBYSCORE', DEADLINES, '-inf', now, 'LIMIT', 0, tonumber(ARGV[1]))
local ended = {}
for _, member in ipairs(due) do
  local code, id, relay = string.match(member, '^(%S+) (%S+) (%S+)$')
  redis.call('ZREM', DEADLINES, member)
  redis.call('SREM', WAITING, member)
  redis.call('HINCRBY', LOAD, relay, -1)
  -- The code or number may already belong to a newer room if the keys expired first.
  if redis.call('HGET', room_key(code), 'id') == id then redis.call('DEL', room_key(code)) end
  if redis.call('GET', id_key(id)) == code then redis.call('DEL', id_key(id)) end
  ended[#ended + 1] = relay
  ended[#ended + 1] = id
end
return ended
)lua";

// ARGV: bucket key, tokens per minute, burst. 1 when a token was spent.
inline constexpr const char* kAllow = R"lua(
local key, rate, burst = ARGV[1], tonumber(ARGV[2]), tonumber(ARGV[3])
local b = redis.call('HMGET', key, 'tokens', 'updated')
local tokens = tonumber(b[1]) or burst
local updated = tonumber(b[2]) or now
tokens = math.min(burst, tokens + math.max(0, now - updated) * rate / 60000)
local allowed = 0
if tokens >= 1 then
  tokens = tokens - 1
  allowed = 1
end
redis.call('HSET', key, 'tokens', tokens, 'updated', now)
redis.call('PEXPIRE', key, math.ceil((burst - tokens) * 60000 / rate) + 1000)
return allowed
)lua";

inline constexpr const char* kCounts = R"lua(
return {redis.call('ZCARD', DEADLINES), redis.call('SCARD', WAITING)}
)lua";

// In the order of Index, each with the prelude.
inline std::vector<std::string> all() {
  std::vector<std::string> scripts;
  for (const char* body :
       {kReserve, kActivate, kCancel, kJoin, kPeers, kRemove, kExpire, kAllow, kCounts}) {
    scripts.push_back(std::string(kPrelude) + body);
  }
  return scripts;
}

}  // namespace talvora::rooms::redis_scripts
