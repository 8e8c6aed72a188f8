"""The user server's live-stream sink: RTP packets of H.264 (payload type 96, single NAL units and
FU-A fragments) from the camera, as UDP datagrams or on a TCP connection where each packet follows an
8-byte header (01 02 03 04, then the packet's length + 8, little-endian).

It checks each packet's header, reassembles the fragments, appends every complete unit behind a
4-byte start code to sim/user_server/stream.h264 (Annex B), and writes sim/user_server/stream.sdp for
its port, so that a player can read the same stream. It counts packets, units, frames (first
slices of pictures) and gaps in the sequence numbers. The camera takes its sequence numbers modulo 65535,
so after 65534 it sends 0 twice: a number equal to the one before counts as a repeat, not a loss.
Bad packets are journaled ("stream-bad" with the reason) and skipped; the sink goes on.
"""

import os
import socket
import struct

TCP_MAGIC = b"\x01\x02\x03\x04"
RTP_HEADER = 12
PACKET_MAX = 1500     # the camera's packet buffer
SEQ_MODULO = 65535    # the camera's sequence numbers run 0 .. 65534
FU_A = 28
PICTURE_TYPES = (1, 5)


def sdp_text(host, port):
    """The session description of the camera's stream arriving at host:port."""
    return ("v=0\r\n"
            "o=- 0 0 IN IP4 %s\r\n"
            "s=TK820 live stream\r\n"
            "c=IN IP4 %s\r\n"
            "t=0 0\r\n"
            "m=video %d RTP/AVP 96\r\n"
            "a=rtpmap:96 H264/90000\r\n"
            "a=fmtp:96 packetization-mode=1\r\n") % (host, host, port)


class StreamSink:
    """transport "udp" or "tcp" receives; "sdp" only writes the session description, leaving the port
    to another reader (a player reading the stream itself)."""

    def __init__(self, root, journal, host, port, transport):
        if transport not in ("udp", "tcp", "sdp"):
            raise ValueError("streamTransport must be udp, tcp or sdp")
        if not 0 <= port <= 65535:
            raise ValueError("streamPort must be a port number")
        if transport == "sdp" and port == 0:
            raise ValueError("streamPort 0 needs a transport that listens: give the port for sdp")
        self.journal = journal
        self.host = host
        self.port = port
        self.transport = transport
        self.dir = os.path.join(root, "sim", "user_server")
        self.annexb_path = os.path.join(self.dir, "stream.h264")
        self.sdp_path = os.path.join(self.dir, "stream.sdp")
        self.sock = None
        self.conn = None
        self.buf = b""
        self.out = None
        self.counts = dict(packets=0, units=0, frames=0, gaps=0, lost=0, repeats=0, bad=0)
        self.last_seq = None
        self.unit = None  # the unit being reassembled from fragments

    def open(self):
        os.makedirs(self.dir, exist_ok=True)
        if self.transport == "udp":
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            self.sock.bind((self.host, self.port))
        elif self.transport == "tcp":
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind((self.host, self.port))
            self.sock.listen(4)
        if self.sock is not None:
            self.port = self.sock.getsockname()[1]
            self.out = open(self.annexb_path, "wb")
        with open(self.sdp_path, "w") as f:
            f.write(sdp_text(self.host, self.port))
        self.journal.write("listening", link="stream", port=self.port, transport=self.transport)

    def close(self):
        for s in (self.conn, self.sock):
            if s is not None:
                s.close()
        if self.out is not None:
            self.out.close()

    def sockets(self):
        return [s for s in (self.sock, self.conn) if s is not None]

    def serve(self, ready):
        """Takes one readable socket of sockets(); False when ready is none of them."""
        if ready is self.sock and self.transport == "udp":
            data = self.sock.recv(65536)
            self.packet(data)
        elif ready is self.sock:
            conn, peer = self.sock.accept()
            if self.conn is not None:
                self.conn.close()
                self.journal.write("stream-closed", reason="replaced")
            self.conn, self.buf, self.last_seq, self.unit = conn, b"", None, None
            self.journal.write("stream-connected", peer="%s:%d" % peer)
        elif ready is self.conn and self.conn is not None:
            try:
                data = self.conn.recv(65536)
            except OSError as e:
                data = b""
                self.journal.write("stream-closed", reason=str(e))
            if not data:
                self.conn.close()
                self.conn = None
                self.journal.write("stream-closed", reason="peer")
                return True
            self.buf += data
            self.tcp_frames()
        else:
            return False
        self.out.flush()
        return True

    def stats(self):
        return " ".join("%s=%d" % kv for kv in self.counts.items())

    def bad(self, reason, **fields):
        self.counts["bad"] += 1
        self.journal.write("stream-bad", reason=reason, **fields)

    def tcp_frames(self):
        while len(self.buf) >= 8:
            (length,) = struct.unpack("<I", self.buf[4:8])
            reason = None
            if self.buf[:4] != TCP_MAGIC:
                reason = "tcp header without 01 02 03 04"
            elif not 8 + RTP_HEADER + 1 <= length <= 8 + PACKET_MAX:
                reason = "tcp length does not fit"
            if reason is not None:
                # Resynchronise on the next header.
                at = self.buf.find(TCP_MAGIC, 1)
                skipped = at if at >= 0 else len(self.buf) - 3
                self.bad(reason, length=length, skipped=skipped)
                self.buf = self.buf[skipped:]
                continue
            if len(self.buf) < length:
                return
            packet, self.buf = self.buf[8:length], self.buf[length:]
            self.packet(packet)

    def packet(self, p):
        if len(p) < RTP_HEADER + 1:
            self.bad("short packet", len=len(p))
            return
        if p[0] >> 6 != 2:
            self.bad("rtp version", version=p[0] >> 6)
            return
        if p[1] & 0x7F != 96:
            self.bad("payload type", pt=p[1] & 0x7F)
            return
        self.counts["packets"] += 1
        seq = struct.unpack(">H", p[2:4])[0]
        self.sequence(seq)
        payload = p[RTP_HEADER:]
        nal_type = payload[0] & 0x1F
        if 1 <= nal_type <= 23:
            self.unit = None
            self.emit(payload)
        elif nal_type == FU_A:
            self.fragment(payload, seq)
        else:
            self.bad("nal type not sent by the camera", type=nal_type, seq=seq)

    def sequence(self, seq):
        last, self.last_seq = self.last_seq, seq
        if last is None:
            return
        expected = (last + 1) % SEQ_MODULO
        if seq == expected:
            return
        if seq == last:
            self.counts["repeats"] += 1
            self.journal.write("stream-repeat", seq=seq)
            return
        lost = (seq - expected) % SEQ_MODULO
        self.counts["gaps"] += 1
        self.counts["lost"] += lost
        self.journal.write("stream-gap", expected=expected, seq=seq, lost=lost)
        # A unit missing fragments is no unit.
        self.unit = None

    def fragment(self, payload, seq):
        if len(payload) < 3:
            self.bad("short fragment", seq=seq)
            return
        indicator, header = payload[0], payload[1]
        start, end = header & 0x80, header & 0x40
        if start:
            self.unit = bytearray([(indicator & 0xE0) | (header & 0x1F)])
        elif self.unit is None:
            self.bad("fragment without its start", seq=seq)
            return
        self.unit += payload[2:]
        if end:
            unit, self.unit = bytes(self.unit), None
            self.emit(unit)

    def emit(self, unit):
        self.counts["units"] += 1
        # A picture's first slice starts at macroblock 0, whose number is coded as the single bit 1.
        if unit[0] & 0x1F in PICTURE_TYPES and len(unit) > 1 and unit[1] & 0x80:
            self.counts["frames"] += 1
        self.out.write(b"\x00\x00\x00\x01" + unit)
