-- Wireshark dissector for the packets of a Varum scoreboard's RS485 line, as `varum2mon --pcap`
-- writes them: link type 147 (USER0), one record per packet, a 4-byte record header before the
-- packet's stored bytes.
--
--   record header  byte 0: version (1); byte 1: flags (bit 0: cut at the length limit, not
--                  closed by "~"; bit 1: a line error was marked inside it); bytes 2-3: the
--                  number of stored bytes N, big-endian
--   packet         "~~" header, then packet len, src addr, dst addr, flags, op code (one byte
--                  each), then the packet text up to and including the closing "~"
--
-- The package varum2mon installs it into Wireshark's global Lua plugins folder, from which
-- Wireshark loads it by itself. Otherwise load it for one run:
--                       wireshark -X lua_script:varum2.lua capture.pcap
--                       tshark -X lua_script:varum2.lua -r capture.pcap
-- or for good: copy it into the personal Lua plugins folder (~/.local/lib/wireshark/plugins/).
-- Filter with the field names below: varum2.src == 2, varum2.op == 0x10, varum2.cut == 1, ...
--
-- Written for Wireshark 4.0 (Lua 5.2).

-- Loaded once: a second copy (the installed one, and another named by -X lua_script:) would
-- register the protocol again, which Wireshark refuses with an error.
-- Each script runs in an environment of its own, so the mark goes into the shared _G.
if _G.varum2_dissector_loaded then
    return
end
_G.varum2_dissector_loaded = true

local varum2 = Proto("varum2", "Varum2 RS485 packet")

local F = {
    version = ProtoField.uint8("varum2.version", "Record version", base.DEC),
    rflags = ProtoField.uint8("varum2.record_flags", "Record flags", base.HEX),
    cut = ProtoField.bool("varum2.cut", "Cut at the length limit", 8, nil, 0x01),
    line_error = ProtoField.bool("varum2.line_error", "Line error inside", 8, nil, 0x02),
    length = ProtoField.uint16("varum2.length", "Length", base.DEC),
    header = ProtoField.bytes("varum2.header", "Header"),
    len = ProtoField.uint8("varum2.len", "packet len", base.DEC_HEX),
    src = ProtoField.uint8("varum2.src", "src addr", base.DEC_HEX),
    dst = ProtoField.uint8("varum2.dst", "dst addr", base.DEC_HEX),
    flags = ProtoField.uint8("varum2.flags", "flags", base.DEC_HEX),
    op = ProtoField.uint8("varum2.op", "op code", base.DEC_HEX),
    text = ProtoField.string("varum2.text", "packet text"),
    short = ProtoField.bool("varum2.short", "Short packet"),
}
varum2.fields = {F.version, F.rflags, F.cut, F.line_error, F.length, F.header, F.len, F.src,
                 F.dst, F.flags, F.op, F.text, F.short}

local E = {
    short = ProtoExpert.new("varum2.short.expert", "Short packet: fewer than 7 bytes",
                            expert.group.PROTOCOL, expert.severity.NOTE),
    version = ProtoExpert.new("varum2.version.expert", "Unknown record version",
                              expert.group.PROTOCOL, expert.severity.WARN),
    truncated = ProtoExpert.new("varum2.length.expert", "Fewer bytes in the record than its length",
                                expert.group.PROTOCOL, expert.severity.WARN),
}
varum2.experts = {E.short, E.version, E.truncated}

-- The five header fields in the order of the bytes after "~~".
local FIELDS = {F.len, F.src, F.dst, F.flags, F.op}

-- The packet text as the log shows it: a byte below 0x20 as a space, the others as the characters
-- U+0020..U+00FF, here in UTF-8.
local function packet_text(tvb, offset, count)
    local raw = tvb:raw(offset, count)
    local parts = {}
    for i = 1, count do
        local b = raw:byte(i)
        if b < 0x20 then
            parts[#parts + 1] = " "
        elseif b < 0x80 then
            parts[#parts + 1] = string.char(b)
        else
            parts[#parts + 1] = string.char(0xC0 + math.floor(b / 64), 0x80 + b % 64)
        end
    end
    return table.concat(parts)
end

function varum2.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "Varum2"
    local total = tvb:captured_len()
    local root = tree:add(varum2, tvb())
    if total < 4 then
        root:add_proto_expert_info(E.truncated)
        return total
    end

    local version = tvb(0, 1):uint()
    root:add(F.version, tvb(0, 1))
    local flags_item = root:add(F.rflags, tvb(1, 1))
    flags_item:add(F.cut, tvb(1, 1))
    flags_item:add(F.line_error, tvb(1, 1))
    local n = tvb(2, 2):uint()
    local length_item = root:add(F.length, tvb(2, 2))
    if version ~= 1 then
        root:add_proto_expert_info(E.version)
        return total
    end
    if n > total - 4 then
        length_item:add_proto_expert_info(E.truncated)
        n = total - 4
    end

    local info = {}
    local flags = tvb(1, 1):uint()
    if n > 0 then
        root:add(F.header, tvb(4, math.min(n, 2)))
    end
    local names = {"len", "src", "dst", "flags", "op"}
    for i, field in ipairs(FIELDS) do
        local at = 1 + i -- packet len is the packet's byte 2
        if at < n then
            root:add(field, tvb(4 + at, 1))
            info[#info + 1] = string.format("%s=%d", names[i], tvb(4 + at, 1):uint())
        end
    end
    if n < 7 then
        local short = root:add(F.short, true)
        short:set_generated()
        short:add_proto_expert_info(E.short)
    end
    if n > 7 then
        local text = packet_text(tvb, 11, n - 7)
        root:add(F.text, tvb(11, n - 7), text)
        info[#info + 1] = "'" .. text .. "'"
    end

    local notes = ""
    if flags % 2 == 1 then notes = notes .. " [cut]" end
    if math.floor(flags / 2) % 2 == 1 then notes = notes .. " [line error]" end
    if n < 7 then notes = notes .. " [short]" end
    root:append_text(string.format(", %d bytes%s", n, notes))
    pinfo.cols.info = string.format("%d bytes%s %s", n, notes, table.concat(info, " "))
    return total
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, varum2)
