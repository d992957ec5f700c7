#!/usr/bin/env python3
"""Files with text planted where their formats hide it, over real files made by ImageMagick,
cwebp, cjxl and ffmpeg, written into the folder given. Every planted text has "Planted" in
it. Beside each planted file NAME, NAME.clean is the file it was made from (for the pixels
and timing the stored file must keep), when there is one.

    planted_media.py FOLDER
"""
import os
import struct
import subprocess
import sys
import zlib

out = sys.argv[1]
os.chdir(out)
IM = "convert-im6.q16"


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def write(name, data, clean=None):
    with open(name, "wb") as f:
        f.write(data)
    if clean is not None:
        with open(name + ".clean", "wb") as f:
            f.write(clean)


def read(name):
    with open(name, "rb") as f:
        return f.read()


# An RGB display profile whose description, copyright and one private tag are text.
def icc_profile():
    def s15(v):
        return struct.pack(">i", int(round(v * 65536)))

    def xyz(x, y, z):
        return b"XYZ \0\0\0\0" + s15(x) + s15(y) + s15(z)

    def curv(g):
        return b"curv\0\0\0\0" + struct.pack(">IH", 1, int(g * 256)) + b"\0\0"

    def text(t):
        return b"text\0\0\0\0" + t + b"\0"

    desc = b"PlantedDesc\0"
    tags = [(b"desc", b"desc\0\0\0\0" + struct.pack(">I", len(desc)) + desc + b"\0" * 78),
            (b"cprt", text(b"PlantedCopyright")), (b"wtpt", xyz(0.9642, 1.0, 0.8249)),
            (b"rXYZ", xyz(0.4361, 0.2225, 0.0139)), (b"gXYZ", xyz(0.3851, 0.7169, 0.0971)),
            (b"bXYZ", xyz(0.1431, 0.0606, 0.7141)), (b"rTRC", curv(2.2)), (b"gTRC", curv(2.2)),
            (b"bTRC", curv(2.2)), (b"zzzz", text(b"PlantedPrivate"))]
    offset = 128 + 4 + 12 * len(tags)
    table = data = b""
    for sig, d in tags:
        d += b"\0" * (-len(d) % 4)
        table += sig + struct.pack(">II", offset + len(data), len(d))
        data += d
    body = struct.pack(">I", len(tags)) + table + data
    header = (struct.pack(">I", 128 + len(body)) + b"lcms" + bytes([2, 0x10, 0, 0]) + b"mntrRGB XYZ " +
              b"\x07\xe6\0\x01\0\x01" + b"\0" * 6 + b"acspAPPL" + b"\0" * 24 + s15(0.9642) + s15(1.0) +
              s15(0.8249) + b"lcms" + b"\0" * 44)
    return header + body


with open("planted.icc", "wb") as f:
    f.write(icc_profile())


# ---- JPEG: every kind of metadata segment, after the first scan of a progressive JPEG.
def jpeg_segments(b):
    """(marker, whole segment) up to the first scan."""
    at, out = 2, []
    while True:
        marker = b[at + 1]
        length = struct.unpack(">H", b[at + 2:at + 4])[0]
        if marker == 0xDA:
            return out
        out.append((marker, b[at:at + 2 + length]))
        at += 2 + length


def after_first_scan(b):
    """The offset of the first marker after the first scan's entropy-coded data."""
    at = b.index(b"\xFF\xDA")
    at += 2 + struct.unpack(">H", b[at + 2:at + 4])[0]
    while not (b[at] == 0xFF and b[at + 1] not in (0x00, *range(0xD0, 0xD8))):
        at += 1
    return at


run(IM, "rose:", "-resize", "120x90!", "-interlace", "JPEG", "progressive.jpg")
run(IM, "rose:", "-resize", "120x90!", "tagged.jpg")
run("exiftool", "-q", "-overwrite_original", "-GPSLatitude=12.3456", "-GPSLatitudeRef=N",
    "-GPSLongitude=65.4321", "-GPSLongitudeRef=E", "-Make=PlantedMake", "-Artist=PlantedArtist",
    "-SerialNumber=PlantedSerial", "-XMP:Creator=PlantedCreator", "-IPTC:By-line=PlantedByline",
    "-Comment=PlantedComment", "-ICC_Profile<=planted.icc", "tagged.jpg")
segments = b"".join(s for m, s in jpeg_segments(read("tagged.jpg")) if m in (0xE1, 0xE2, 0xED, 0xFE))
jumbf = b"JP\0\x01\0\0\0\x01" + b"\0\0\0\x20jumb\0\0\0\x18jumdPlantedJumbf\0\0\0\0"
segments += b"\xFF\xEB" + struct.pack(">H", len(jumbf) + 2) + jumbf
progressive = read("progressive.jpg")
at = after_first_scan(progressive)
write("progressive-after-scan.jpg", progressive[:at] + segments + progressive[at:], progressive)
# The same segments before the first scan as well, and a comment between two later scans.
at2 = after_first_scan(progressive[at:]) + at
planted = progressive[:at] + segments + progressive[at:at2] + b"\xFF\xFE\0\x0FPlantedBetween" + progressive[at2:]
write("progressive-between-scans.jpg", planted, progressive)


# ---- GIF: sub-blocks beyond what the loop and control blocks define, and after the image data.
run(IM, "-size", "40x30", "-delay", "10", "xc:red", "xc:blue", "xc:lime", "-loop", "3", "anim.gif")
gif = read("anim.gif")
loop = gif.index(b"\x21\xFF\x0BNETSCAPE2.0\x03\x01")
control = gif.index(b"\x21\xF9\x04")
text_block = b"\x0EPlantedSubBlck"
write("gif-loop-sub-block.gif", gif[:loop + 18] + text_block + gif[loop + 18:], gif)
write("gif-control-sub-block.gif", gif[:control + 7] + text_block + gif[control + 7:], gif)
big = b"\xFF" + (b"\x00\x0A\x00\x00" + b"PlantedBig" * 26)[:255]
write("gif-control-255.gif", gif[:control + 2] + big + gif[control + 7:])
second = b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x09\x00" + text_block + b"\0"
image = gif.index(b"\x2C", control)
write("gif-second-loop.gif", gif[:image] + second + gif[image:], gif)


def image_data_end(b, at):
    """The offset of the terminator of the image data of the descriptor at `at`."""
    flags = b[at + 9]
    at += 10 + (3 * (2 << (flags & 7)) if flags & 0x80 else 0) + 1
    while b[at]:
        at += 1 + b[at]
    return at


end = image_data_end(gif, image)
write("gif-after-end-code.gif", gif[:end] + text_block + gif[end:], gif)


# ---- PNG: chunks of the keep list carrying text, and bytes after the zlib stream.
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


run(IM, "rose:", "-define", "png:exclude-chunks=all", "png:rose.png")
png = read("rose.png")
ihdr_end = 8 + 25
idat = png.index(b"IDAT") - 4
for kind, size in ((b"gAMA", 4), (b"cLLi", 8), (b"mDCv", 24), (b"sBIT", 3)):
    padded = chunk(kind, b"\0\1" * (size // 2) + b"Planted" + kind)
    write("png-%s.png" % kind.decode(), png[:ihdr_end] + padded + png[ihdr_end:], png)
fctl = chunk(b"fcTL", struct.pack(">IIIIIHHBB", 0, 70, 46, 0, 0, 1, 10, 0, 0))
fdat = chunk(b"fdAT", struct.pack(">I", 1) + zlib.compress(b"PlantedFrame" * 300, 0))
write("png-frames-without-actl.png", png[:idat] + fctl + png[idat:-12] + fdat + png[-12:], png)
length = struct.unpack(">I", png[idat:idat + 4])[0]
data = png[idat + 8:idat + 8 + length] + b"PlantedAfterZlib"
write("png-after-zlib.png", png[:idat] + chunk(b"IDAT", data) + png[idat + 12 + length:], png)
run(IM, "rose:", "-profile", "planted.icc", "png:profiled.png")
write("png-profile.png", read("profiled.png"), png)


# ---- WebP: an ALPH chunk beside a lossless bitstream, and a colour profile.
def riff_chunk(kind, data):
    return kind + struct.pack("<I", len(data)) + data + b"\0" * (len(data) & 1)


def riff(body):
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WEBP" + body


run("cwebp", "-quiet", "-lossless", "rose.png", "-o", "lossless.webp")
vp8l = read("lossless.webp")[12:]
vp8x = riff_chunk(b"VP8X", bytes([0x10, 0, 0, 0]) + struct.pack("<I", 69)[:3] + struct.pack("<I", 45)[:3])
write("webp-alph-vp8l.webp", riff(vp8x + riff_chunk(b"ALPH", b"\0PlantedAlpha") + vp8l), read("lossless.webp"))
vp8x_icc = riff_chunk(b"VP8X", bytes([0x20, 0, 0, 0]) + struct.pack("<I", 69)[:3] + struct.pack("<I", 45)[:3])
write("webp-profile.webp", riff(vp8x_icc + riff_chunk(b"ICCP", read("planted.icc")) + vp8l), read("lossless.webp"))


# ---- JPEG XL: a profile inside the codestream.
run("cjxl", "-d", "0", "profiled.png", "profiled.jxl")
write("jxl-profile.jxl", read("profiled.jxl"), read("profiled.png"))


# ---- H.264 and HEVC: NAL units of types no decoder reads a picture from, after every slice.
def nal_units(stream):
    """The NAL units of an Annex B stream, whatever the length of their start codes."""
    starts = []
    at = stream.find(b"\0\0\x01")
    while at >= 0:
        starts.append(at + 3)
        at = stream.find(b"\0\0\x01", at + 3)
    return [stream[a:(b - 3)].rstrip(b"\0") if b else stream[a:] for a, b in zip(starts, starts[1:] + [0])]


def plant_units(codec, encoder, is_slice, headers, name):
    run("ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=64x48:r=30:d=1", "-c:v", encoder,
        *(["-x265-params", "log-level=none"] if codec == "hevc" else ["-preset", "ultrafast"]),
        "-pix_fmt", "yuv420p", "-f", codec, "plain." + codec)
    planted = b""
    for unit in nal_units(read("plain." + codec)):
        planted += b"\0\0\0\x01" + unit
        if is_slice(unit):
            planted += b"".join(b"\0\0\0\x01" + h + b"Planted" + h.hex().encode() for h in headers)
    write("planted." + codec, planted)
    for source, target in (("plain", name + ".clean"), ("planted", name)):
        run("ffmpeg", "-nostdin", "-v", "error", "-f", codec, "-r", "30", "-i", source + "." + codec, "-c", "copy",
            "-f", "mp4", target)


# H.264: unspecified (31, 24) and filler data (12).
plant_units("h264", "libx264", lambda u: u[0] & 0x1F in (1, 5), [b"\x1F", b"\x18", b"\x0C"], "h264-units.mp4")
# HEVC: unspecified (62, as Dolby Vision's RPU), reserved (41) and filler data (38).
plant_units("hevc", "libx265", lambda u: (u[0] >> 1) & 0x3F < 32, [b"\x7C\x01", b"\x52\x01", b"\x4C\x01"],
            "hevc-units.mp4")


# ---- AV1: after every frame OBU, a reserved OBU (type 9) and a metadata OBU (5), each with
# its trailing bits; the muxer copies the first metadata OBU into the decoder configuration.
def leb128(b, at):
    value = length = 0
    while True:
        byte = b[at + length]
        value |= (byte & 0x7F) << (7 * length)
        length += 1
        if not byte & 0x80:
            return value, length


run("ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=1", "-c:v", "libaom-av1",
    "-cpu-used", "8", "-f", "obu", "plain.obu")
stream = read("plain.obu")
planted = b""
at = 0
while at < len(stream):
    header = 1 + ((stream[at] >> 2) & 1)
    size, length = leb128(stream, at + header)
    end = at + header + length + size
    planted += stream[at:end]
    if (stream[at] >> 3) & 0xF == 6:
        for kind, payload in ((9, b"PlantedReserved\x80"), (5, b"\x04\xB5PlantedMetadata\x80")):
            planted += bytes([(kind << 3) | 2, len(payload)]) + payload
    at = end
write("planted.obu", planted)
for source, target in (("plain", "av1-units.mp4.clean"), ("planted", "av1-units.mp4")):
    run("ffmpeg", "-nostdin", "-v", "error", "-f", "obu", "-i", source + ".obu", "-c", "copy", "-f", "mp4", target)


# ---- ISO base media: boxes rebuilt from the item and track tables.
def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def full(version=0, flags=0):
    return bytes([version]) + flags.to_bytes(3, "big")


def boxes(b):
    """(type, payload) of the boxes of `b`."""
    at, out = 0, []
    while at + 8 <= len(b):
        size = struct.unpack(">I", b[at:at + 4])[0]
        out.append((b[at + 4:at + 8], b[at + 8:at + size]))
        at += size
    return out


def properties(avif):
    """The property boxes of an avifenc still, whole, and its one item's coded bytes."""
    top = dict(boxes(avif))
    meta = dict(boxes(top[b"meta"][4:]))
    ipco = boxes(dict(boxes(meta[b"iprp"]))[b"ipco"])
    iloc = meta[b"iloc"]
    offset, length = struct.unpack(">II", iloc[14:22])
    return [box(k, p) for k, p in ipco], avif[offset:offset + length]


def still_avif(items, props, links, refs=(), handler=b"", top=b"", mdat_tail=b""):
    """An AVIF still: items (id, type, name, hidden, in idat, data), the property boxes, each
    item's property links (1-based, all essential but ispe), references (type, from, [to])."""
    def meta_box(base):
        idat, mdat, iloc = b"", b"", b""
        for item_id, _, _, _, in_idat, data in items:
            at = len(idat) if in_idat else base + len(mdat)
            iloc += struct.pack(">HHHHII", item_id, 1 if in_idat else 0, 0, 1, at, len(data))
            if in_idat:
                idat += data
            else:
                mdat += data
        iinf = full() + struct.pack(">H", len(items)) + b"".join(
            box(b"infe", full(2, 1 if hidden else 0) + struct.pack(">HH", item_id, 0) + kind + name + b"\0")
            for item_id, kind, name, hidden, _, _ in items)
        ipma = full() + struct.pack(">I", len(links)) + b"".join(
            struct.pack(">HB", item_id, len(ps)) + bytes(p | (0 if p == 1 else 0x80) for p in ps)
            for item_id, ps in links)
        iref = full() + b"".join(box(kind, struct.pack(">HH", src, len(to)) + b"".join(struct.pack(">H", t) for t in to))
                                 for kind, src, to in refs)
        body = (full() + box(b"hdlr", full() + b"\0\0\0\0pict" + b"\0" * 12 + handler + b"\0") +
                box(b"pitm", full() + struct.pack(">H", items[0][0])) +
                box(b"iloc", full(1) + b"\x44\x00" + struct.pack(">H", len(items)) + iloc) + box(b"iinf", iinf) +
                (box(b"iref", iref) if refs else b"") + box(b"iprp", box(b"ipco", b"".join(props)) + box(b"ipma", ipma)) +
                (box(b"idat", idat) if idat else b""))
        return box(b"meta", body), mdat

    ftyp = box(b"ftyp", b"avif\0\0\0\0avifmif1miaf")
    meta, _ = meta_box(0)
    meta, mdat = meta_box(len(ftyp) + len(top) + len(meta) + 8)
    return ftyp + top + meta + box(b"mdat", mdat + mdat_tail)


run(IM, "rose:", "-resize", "64x48!", "rose64.png")
run("avifenc", "-s", "10", "rose64.png", "plain.avif")
props, coded = properties(read("plain.avif"))  # ispe, pixi, av1C, colr
links = [(1, [1, 2, 3, 4])]
plain = still_avif([(1, b"av01", b"", False, False, coded)], props, links)
exif = b"\0\0\0\0" + b"II*\0\x08\0\0\0\x01\0\x0e\x01\x02\0\x0c\0\0\0\x1a\0\0\0\0\0\0\0PlantedExif\0"
xmp = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
       b'<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/" dc:description="PlantedXmp"/></rdf:RDF></x:xmpmeta>')
write("avif-idat-items.avif", still_avif(
    [(1, b"av01", b"", False, False, coded), (2, b"Exif", b"", True, True, exif),
     (3, b"mime", b"\0application/rdf+xml", True, True, xmp)], props, links,
    refs=[(b"cdsc", 2, [1]), (b"cdsc", 3, [1])]), plain)
udes = box(b"udes", full() + b"en\0PlantedTitle\0PlantedDescription\0PlantedTags\0")
write("avif-boxes.avif", still_avif(
    [(1, b"av01", b"PlantedName", False, False, coded)], props + [udes], [(1, [1, 2, 3, 4, 5])],
    handler=b"PlantedHandler",
    top=box(b"free", b"PlantedFree") + box(b"uuid", b"\x11" * 16 + b"PlantedUuid") + box(b"plnt", b"PlantedUnknown"),
    mdat_tail=b"PlantedInMdat"), plain)
run(IM, "-size", "64x48", "xc:blue", "blue.png")
run("avifenc", "-s", "10", "blue.png", "hidden.avif")
_, hidden = properties(read("hidden.avif"))
write("avif-second-picture.avif", still_avif(
    [(1, b"av01", b"", False, False, coded), (2, b"av01", b"PlantedSecond", False, False, hidden)], props,
    [(1, [1, 2, 3, 4]), (2, [1, 2, 3, 4])]), plain)

# Sequences: an MP4 branded "avis" with a subtitle and a sound track beside its AV1 track, and
# ffmpeg's own AVIF sequence, with planted handler names.
with open("planted.srt", "w") as f:
    f.write("1\n00:00:00,000 --> 00:00:01,000\nPlantedSubtitle\n")
names = ["-metadata:s:v", "handler_name=PlantedHandler", "-metadata", "title=PlantedTitle"]
run("ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=0.5", "-f", "lavfi", "-i",
    "sine=d=0.5", "-i", "planted.srt", "-map", "0", "-map", "1", "-map", "2", "-c:v", "libaom-av1", "-cpu-used", "8",
    "-c:a", "aac", "-c:s", "mov_text", *names, "-brand", "avis", "-f", "mp4", "avis-tracks.avif")
run("ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=0.5", "-c:v", "libaom-av1",
    "-cpu-used", "8", *names, "-f", "avif", "avif-sequence.avif")


# ---- MP4: a colour profile in the video's sample entry, which a stream copy keeps.
def with_entry_box(b, path, extra):
    """`b` with `extra` appended inside the box at `path` (type, bytes its children start at),
    every box on the way grown by it."""
    kind, skip = path[0]
    at = 0
    while True:
        size = struct.unpack(">I", b[at:at + 4])[0]
        if b[at + 4:at + 8] == kind:
            break
        at += size
    head, body = b[at:at + 8 + skip], b[at + 8 + skip:at + size]
    body = with_entry_box(body, path[1:], extra) if len(path) > 1 else body + extra
    inner = head[8:] + body
    return b[:at] + struct.pack(">I", 8 + len(inner)) + kind + inner + b[at + size:]


run("ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=1", "-c:v", "libx264",
    "-preset", "ultrafast", "-pix_fmt", "yuv420p", "plain.mp4")
path = [(b"moov", 0), (b"trak", 0), (b"mdia", 0), (b"minf", 0), (b"stbl", 0), (b"stsd", 8), (b"avc1", 78)]
write("mp4-profile.mp4", with_entry_box(read("plain.mp4"), path, box(b"colr", b"prof" + read("planted.icc"))),
      read("plain.mp4"))
