-- The frames of a vantle capture (`registryctl capture`): each one a call, its reply, or a count
-- of records the host dropped, on link type 147. docs/wire-format.md ("The monitor tap") lays
-- out the frame; the parcel after it is walked item by item as far as it reads as the
-- platform's items (int32, string, null object reference, interface token), a best effort,
-- since the parcel's own layout is the service's.

local vantle = Proto("vantle", "vantle call")

local kinds = { [0] = "call", [1] = "reply", [2] = "dropped" }

local f = vantle.fields
f.kind = ProtoField.uint8("vantle.kind", "Kind", base.DEC, kinds)
f.closed = ProtoField.bool("vantle.closed", "Caller closed first")
f.name = ProtoField.string("vantle.name", "Name")
f.uid = ProtoField.uint32("vantle.uid", "Caller uid")
f.pid = ProtoField.int32("vantle.pid", "Caller pid")
f.code = ProtoField.uint32("vantle.code", "Code", base.HEX_DEC)
f.flags = ProtoField.uint32("vantle.flags", "Flags", base.HEX)
f.status = ProtoField.int32("vantle.status", "Status")
f.request_size = ProtoField.uint64("vantle.request_size", "Request size")
f.reply_size = ProtoField.uint64("vantle.reply_size", "Reply size")
f.handler_ns = ProtoField.uint64("vantle.handler_ns", "Handler time (ns)")
f.dropped = ProtoField.uint64("vantle.dropped", "Records dropped")
f.parcel = ProtoField.bytes("vantle.parcel", "Parcel")
f.int32 = ProtoField.int32("vantle.int32", "int32")
f.string = ProtoField.string("vantle.string", "string")
f.null_ref = ProtoField.bytes("vantle.null_reference", "null object reference")
f.token = ProtoField.string("vantle.interface_token", "interface token")

local kHeadSize = 48

-- A string item at offset: its text and its size, or nil where it does not read as one.
local function string_item(buf, offset)
  if offset + 4 > buf:len() then
    return nil
  end
  local units = buf(offset, 4):le_int()
  if units == -1 then
    return "", 4
  end
  if units < 0 then
    return nil
  end
  local body = 2 * (units + 1)
  local size = 4 + math.floor((body + 3) / 4) * 4
  if offset + size > buf:len() or buf(offset + 4 + 2 * units, 2):le_uint() ~= 0 then
    return nil
  end
  if units == 0 then
    return "", size
  end
  return buf(offset + 4, 2 * units):le_ustring(), size
end

-- The items of the parcel in buf from offset: a token or a string where the bytes read as one
-- (a length and a string that ends with 0 there), a null reference for 16 zero bytes, an int32
-- otherwise.
local function walk(buf, offset, tree)
  local last = buf:len()
  while offset + 4 <= last do
    local text, size = nil, nil
    if buf(offset, 4):le_int() == 1 then
      text, size = string_item(buf, offset + 4)
      if text ~= nil and size > 4 then
        tree:add(f.token, buf(offset, 4 + size), text)
        offset = offset + 4 + size
        goto continue
      end
    end
    text, size = string_item(buf, offset)
    if text ~= nil and size > 4 then
      tree:add(f.string, buf(offset, size), text)
      offset = offset + size
      goto continue
    end
    if offset + 16 <= last and buf(offset, 8):uint64() == UInt64(0) and
        buf(offset + 8, 8):uint64() == UInt64(0) then
      tree:add(f.null_ref, buf(offset, 16))
      offset = offset + 16
      goto continue
    end
    tree:add_le(f.int32, buf(offset, 4))
    offset = offset + 4
    ::continue::
  end
end

function vantle.dissector(buf, pinfo, root)
  if buf:len() < kHeadSize then
    return 0
  end
  pinfo.cols.protocol = "vantle"
  local kind = buf(0, 1):uint()
  local name_size = buf(2, 2):le_uint()
  if kHeadSize + name_size > buf:len() then
    return 0
  end
  local name = name_size > 0 and buf(kHeadSize, name_size):string(ENC_UTF_8) or ""
  local tree = root:add(vantle, buf(), "vantle " .. (kinds[kind] or "?") .. " " .. name)
  tree:add(f.kind, buf(0, 1))
  tree:add(f.name, buf(kHeadSize, name_size), name)
  if kind == 2 then
    tree:add_le(f.dropped, buf(24, 8))
    pinfo.cols.info = name .. ": " .. buf(24, 8):le_uint64():tonumber() .. " records dropped"
    return buf:len()
  end
  local code = buf(12, 4):le_uint()
  tree:add(f.closed, buf(1, 1), buf(1, 1):uint() % 2 == 1)
  tree:add_le(f.uid, buf(4, 4))
  tree:add_le(f.pid, buf(8, 4))
  tree:add_le(f.code, buf(12, 4))
  tree:add_le(f.flags, buf(16, 4))
  tree:add_le(f.request_size, buf(24, 8))
  local info = string.format("%s %s code=0x%08x uid=%d", kinds[kind] or "?", name, code,
                             buf(4, 4):le_uint())
  if kind == 1 then
    tree:add_le(f.status, buf(20, 4))
    tree:add_le(f.reply_size, buf(32, 8))
    tree:add_le(f.handler_ns, buf(40, 8))
    info = info .. string.format(" status=%d time=%.1fus", buf(20, 4):le_int(),
                                 buf(40, 8):le_uint64():tonumber() / 1000)
  end
  pinfo.cols.info = info
  local start = kHeadSize + name_size
  if start < buf:len() then
    local parcel = tree:add(f.parcel, buf(start))
    walk(buf, start, parcel)
  end
  return buf:len()
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, vantle)
