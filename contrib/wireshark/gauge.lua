-- Wireshark dissector for gauge, the metric protocol on TCP and UDP port 9999.
-- Load it with: wireshark -X lua_script:gauge.lua  (or tshark -X lua_script:gauge.lua ...)
--
-- A message is a 3-byte header -- type, then the payload length big-endian -- and that many
-- payload bytes. Over TCP messages follow one another in the stream: several may share a
-- segment and one may span segments. Over UDP each datagram is a whole part of a message:
-- the header is a datagram of exactly 3 bytes, and the payload a datagram of exactly the
-- announced length from the same sender to the same receiver. The datagram pairing below
-- replays what the programs' receivers do, so each message is shown as they would read it,
-- and a datagram they drop is shown as dropped.

local gauge = Proto("gauge", "Gauge metric protocol")

local PORT = 9999
local HEADER_SIZE = 3
local VALUE_SIZE = 8
-- Receivers read payloads into 1024 bytes and keep room for a terminator.
local LARGEST_KEPT = 1023
-- A receiver forgets a header whose payload has not come within this long of the header.
local PAYLOAD_WAIT = 1.0

local TYPE = {
    PING = 0x01, PONG = 0x02, METRIC_REQ = 0x03, METRIC = 0x04,
    SUBSCRIBE = 0x05, PUSH = 0x06, UNSUB = 0x07, ERROR = 0xFF,
}
local TYPE_NAMES = {}
for name, code in pairs(TYPE) do TYPE_NAMES[code] = name end

-- The messages each side can get, with the payload lengths their layouts allow (SUBSCRIBE
-- n + 5, PUSH n + 9, n being one byte; a text keeps room for its terminator). Over UDP a
-- header announcing anything else is no header to its receiver. (gauge-bench, which writes
-- no terminator, also takes an ERROR of 1024 bytes: shown here as dropped.)
local SERVER_GETS = {
    [TYPE.PING] = { 0, 0 }, [TYPE.METRIC_REQ] = { 0, LARGEST_KEPT },
    [TYPE.SUBSCRIBE] = { 5, 260 }, [TYPE.UNSUB] = { 0, 0 },
}
local CLIENT_GETS = {
    [TYPE.PONG] = { 0, 0 }, [TYPE.METRIC] = { VALUE_SIZE, VALUE_SIZE },
    [TYPE.PUSH] = { 9, 264 }, [TYPE.ERROR] = { 0, LARGEST_KEPT },
}

local f = {
    type = ProtoField.uint8("gauge.type", "Type", base.HEX, TYPE_NAMES),
    length = ProtoField.uint16("gauge.length", "Length", base.DEC),
    name_length = ProtoField.uint8("gauge.name_length", "Name length", base.DEC),
    metric = ProtoField.string("gauge.metric", "Metric"),
    value = ProtoField.double("gauge.value", "Value"),
    interval = ProtoField.uint32("gauge.interval", "Interval", base.UNIT_STRING, {" ms"}),
    error = ProtoField.string("gauge.error", "Error text"),
    data = ProtoField.bytes("gauge.data", "Payload"),
    trailing = ProtoField.bytes("gauge.trailing", "Bytes beyond the layout"),
    header_in = ProtoField.framenum("gauge.header_in", "Header in frame", base.NONE, frametype.REQUEST),
    payload_in = ProtoField.framenum("gauge.payload_in", "Payload in frame", base.NONE, frametype.RESPONSE),
    dropped = ProtoField.bytes("gauge.dropped", "Dropped by the receiver"),
}
gauge.fields = f

local e = {
    oversize = ProtoExpert.new("gauge.oversize",
        "Announced length beyond 1023: receivers keep only the first 1023 payload bytes",
        expert.group.PROTOCOL, expert.severity.WARN),
    short = ProtoExpert.new("gauge.short", "Payload shorter than its type's layout",
        expert.group.MALFORMED, expert.severity.WARN),
    unknown_type = ProtoExpert.new("gauge.unknown_type", "Unknown message type",
        expert.group.UNDECODED, expert.severity.NOTE),
    empty = ProtoExpert.new("gauge.empty", "Empty datagram: receivers take it as a failed read",
        expert.group.PROTOCOL, expert.severity.WARN),
    forgotten = ProtoExpert.new("gauge.forgotten",
        "The receiver had forgotten this sender's header (over 1 s old): this datagram is no payload of it",
        expert.group.SEQUENCE, expert.severity.NOTE),
    replaced = ProtoExpert.new("gauge.replaced",
        "A header while the payload of an earlier one was awaited: the earlier message is given up",
        expert.group.SEQUENCE, expert.severity.NOTE),
    stray = ProtoExpert.new("gauge.stray",
        "Neither a header the receiver can get nor the payload it awaits: dropped",
        expert.group.PROTOCOL, expert.severity.WARN),
}
gauge.experts = e

-- Names and texts in the Info column and item labels, cut short when long.
local function brief(range)
    local text = range:string()
    if #text > 40 then return text:sub(1, 40) .. "..." end
    return text
end

local function type_name(code)
    return TYPE_NAMES[code] or string.format("Unknown (0x%02x)", code)
end

-- Adds the header fields of `message`'s first 3 bytes; returns type code and length.
local function dissect_header(message, tree)
    local length = message(1, 2):uint()
    tree:add(f.type, message(0, 1))
    local item = tree:add(f.length, message(1, 2))
    if length > LARGEST_KEPT then item:add_proto_expert_info(e.oversize) end
    return message(0, 1):uint(), length
end

-- Adds the fields of the payload that follows the header in `message`, laid out for
-- `code`. Returns what the Info column shows after the type name.
local function dissect_payload(code, message, length, tree)
    local function p(offset, size) return message(HEADER_SIZE + offset, size) end
    local function short()
        tree:add_proto_expert_info(e.short)
        return " (short)"
    end
    local function trailing(used)
        if length > used then tree:add(f.trailing, p(used, length - used)) end
    end

    if code == TYPE.PING or code == TYPE.PONG or code == TYPE.UNSUB then
        if length > 0 then tree:add(f.data, p(0, length)) end
        return ""
    elseif code == TYPE.METRIC_REQ then
        tree:add(f.metric, p(0, length))
        return " " .. brief(p(0, length))
    elseif code == TYPE.ERROR then
        tree:add(f.error, p(0, length))
        return string.format(' "%s"', brief(p(0, length)))
    elseif code == TYPE.METRIC then
        if length < VALUE_SIZE then
            if length > 0 then tree:add(f.data, p(0, length)) end
            return short()
        end
        tree:add_le(f.value, p(0, VALUE_SIZE))
        trailing(VALUE_SIZE)
        return string.format(" %.2f", p(0, VALUE_SIZE):le_float())
    elseif code == TYPE.SUBSCRIBE or code == TYPE.PUSH then
        if length < 1 then return short() end
        local n = p(0, 1):uint()
        tree:add(f.name_length, p(0, 1))
        -- The interval, or the value, follows the name.
        local tail = code == TYPE.SUBSCRIBE and 4 or VALUE_SIZE
        if length < 1 + n + tail then
            if length > 1 then tree:add(f.data, p(1, length - 1)) end
            return short()
        end
        tree:add(f.metric, p(1, n))
        local name = brief(p(1, n))
        if code == TYPE.SUBSCRIBE then
            tree:add(f.interval, p(1 + n, 4))
            trailing(1 + n + tail)
            return string.format(" %s every %u ms", name, p(1 + n, 4):uint())
        end
        tree:add_le(f.value, p(1 + n, VALUE_SIZE))
        trailing(1 + n + tail)
        return string.format(" %s %.2f", name, p(1 + n, VALUE_SIZE):le_float())
    end
    tree:add_proto_expert_info(e.unknown_type)
    if length > 0 then tree:add(f.data, p(0, length)) end
    return ""
end

-- Adds one whole message read from `message` (header and payload) under a new item that
-- covers `range`: the message itself, or the datagram that completed it, linked to the
-- frame of its header when that was another. Returns the item and the message's Info text.
local function dissect_message(message, range, tree, header_frame)
    local item = tree:add(gauge, range)
    if header_frame then item:add(f.header_in, header_frame) end
    local code, length = dissect_header(message, item)
    local summary = type_name(code) .. dissect_payload(code, message, length, item)
    item:set_text("Gauge " .. summary)
    return item, summary
end

local function set_info(pinfo, first, text)
    if first then
        pinfo.cols.protocol = "GAUGE"
        pinfo.cols.info:set(text)
    else
        pinfo.cols.info:append(", " .. text)
    end
end

-- TCP: every whole message in the segment, asking for more when one is incomplete.
local function dissect_stream(tvb, pinfo, tree)
    local total = tvb:len()
    local offset = 0
    local first = true
    while offset < total do
        local left = total - offset
        if left < HEADER_SIZE then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            return total
        end
        local size = HEADER_SIZE + tvb(offset + 1, 2):uint()
        if left < size and pinfo.can_desegment == 0 then
            local item = tree:add(gauge, tvb(offset), "Gauge message, continued in later segments")
            item:add(f.type, tvb(offset, 1))
            item:add(f.length, tvb(offset + 1, 2))
            set_info(pinfo, first, "Incomplete " .. type_name(tvb(offset, 1):uint()))
            return total
        end
        if left < size then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = size - left
            return total
        end
        local _, summary = dissect_message(tvb(offset, size):tvb(), tvb(offset, size), tree)
        set_info(pinfo, first, summary)
        first = false
        offset = offset + size
    end
    return total
end

-- UDP: each datagram's part in a message is worked out once, in capture order, and kept by
-- frame number for every later look at the same frame.
local pending = {}  -- per sender and receiver: the message being put together
local frames = {}   -- per frame number: what that datagram was

gauge.init = function()
    pending = {}
    frames = {}
end

local function endpoint_key(pinfo)
    return tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" .. pinfo.dst_port
end

-- The receivers' pairing: a datagram of exactly 3 bytes announcing a message its receiver
-- can get is a header, and replaces whatever that sender's earlier header awaited; a
-- datagram of exactly the awaited length, within a second of its header, is the payload;
-- anything else is dropped.
local function pair_datagram(tvb, pinfo)
    local key = endpoint_key(pinfo)
    local size = tvb:len()
    local now = pinfo.abs_ts
    local m = pending[key]
    local record = { size = size }

    if m and now - m.time > PAYLOAD_WAIT then
        record.forgotten = m.header_frame
        pending[key] = nil
        m = nil
    end

    if size == HEADER_SIZE then
        local code, length = tvb(0, 1):uint(), tvb(1, 2):uint()
        local range = (pinfo.dst_port == PORT and SERVER_GETS or CLIENT_GETS)[code]
        if range and length >= range[1] and length <= range[2] then
            record.header = true
            record.replaced = m and m.header_frame
            record.forgotten = nil
            record.payload_frames = {}
            if length == 0 then
                record.message = true
                pending[key] = nil
            else
                pending[key] = { header_frame = pinfo.number, length = length, time = now, record = record,
                                 bytes = tvb:bytes() }
            end
            return record
        end
    end
    if m and size == m.length then
        record.message = m.bytes .. tvb:bytes()
        record.header_frame = m.header_frame
        table.insert(m.record.payload_frames, pinfo.number)
        pending[key] = nil
        return record
    end
    record.stray = true
    return record
end

local function dissect_datagram(tvb, pinfo, tree)
    local record = frames[pinfo.number]
    if not record then
        record = pair_datagram(tvb, pinfo)
        frames[pinfo.number] = record
    end
    pinfo.cols.protocol = "GAUGE"

    local item, info
    if record.message and record.header then
        item, info = dissect_message(tvb, tvb(), tree)
    elseif record.message then
        item, info = dissect_message(record.message:tvb("Gauge message"), tvb(), tree, record.header_frame)
    elseif record.header then
        item = tree:add(gauge, tvb())
        local code, length = dissect_header(tvb, item)
        for _, number in ipairs(record.payload_frames) do item:add(f.payload_in, number) end
        info = string.format("%s header, %u payload bytes follow", type_name(code), length)
        item:set_text("Gauge " .. info)
    else
        item = tree:add(gauge, tvb(), "Gauge datagram dropped by the receiver")
        item:add(f.dropped, tvb()):add_proto_expert_info(e.stray)
        info = "Dropped datagram"
    end
    if record.replaced then
        item:add_proto_expert_info(e.replaced)
    end
    if record.forgotten then
        item:add_proto_expert_info(e.forgotten)
    end
    pinfo.cols.info:set(info)
    return tvb:len()
end

-- UDP hands its payload dissectors no empty datagram, yet an empty datagram ends the
-- message its sender had begun (the receivers take it as a failed read), so a
-- postdissector looks for them.
local empty_watch = Proto("gauge_empty", "Gauge empty datagrams")
local udp_length = Field.new("udp.length")
local icmp = Field.new("icmp")

function empty_watch.dissector(tvb, pinfo, tree)
    local length = udp_length()
    if not length or length.value ~= 8 or icmp() then return end
    if pinfo.src_port ~= PORT and pinfo.dst_port ~= PORT then return end
    if not frames[pinfo.number] then
        pending[endpoint_key(pinfo)] = nil
        frames[pinfo.number] = { empty = true }
    end
    pinfo.cols.protocol = "GAUGE"
    pinfo.cols.info:set("Empty datagram")
    tree:add(gauge, tvb(0, 0), "Gauge empty datagram"):add_proto_expert_info(e.empty)
end
register_postdissector(empty_watch)

-- The transport's port type as the dissector is handed it (epan's port_type enum).
local PT_TCP = 2

function gauge.dissector(tvb, pinfo, tree)
    if pinfo.port_type == PT_TCP then return dissect_stream(tvb, pinfo, tree) end
    -- A datagram quoted back inside an ICMP error was not received by anyone: shown, not paired.
    if pinfo.in_error_pkt then
        if tvb:len() < HEADER_SIZE then return 0 end
        local item = tree:add(gauge, tvb(0, HEADER_SIZE), "Gauge header (quoted in an ICMP error)")
        dissect_header(tvb, item)
        return tvb:len()
    end
    return dissect_datagram(tvb, pinfo, tree)
end

DissectorTable.get("tcp.port"):add(PORT, gauge)
DissectorTable.get("udp.port"):add(PORT, gauge)
