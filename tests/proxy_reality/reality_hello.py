#!/usr/bin/env python3
"""An independent REALITY client hello, with python3-cryptography.

  reality_hello.py seal HELLO CLIENT_PRIVATE SERVER_PUBLIC TIME SHORT_ID VERSION
      The session id for a ClientHello handshake message (hex, header included, its
      session id zeroed or not), the client's X25519 private key and the server's
      public key (hex), the Unix time, the short id (hex) and version ("1.0.0").
  reality_hello.py hello SERVER_PUBLIC SERVER_NAME TIME SHORT_ID
      A whole ClientHello record (hex) for that server (public key in base64url),
      with a fresh random and key share and the session id sealed into it.
"""
import base64
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SESSION_ID_AT = 4 + 2 + 32 + 1


def session_id(hello, private, server_public, unix_time, short_id, version):
    assert hello[0] == 1 and hello[SESSION_ID_AT - 1] == 32
    random = hello[6:38]
    aad = hello[:SESSION_ID_AT] + bytes(32) + hello[SESSION_ID_AT + 32:]
    shared = X25519PrivateKey.from_private_bytes(private).exchange(
        X25519PublicKey.from_public_bytes(server_public))
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=random[:20],
               info=b"REALITY").derive(shared)
    plain = bytes(version) + b"\0" + struct.pack(">I", unix_time) + short_id.ljust(8, b"\0")
    return AESGCM(key).encrypt(random[20:], plain, aad)


def ext(kind, body):
    return struct.pack(">HH", kind, len(body)) + body


def vec16(body):
    return struct.pack(">H", len(body)) + body


def build_hello(random, share, server_name):
    name = server_name.encode()
    extensions = b"".join([
        ext(0, vec16(b"\0" + vec16(name))),
        ext(10, vec16(struct.pack(">H", 0x001d))),
        ext(13, vec16(struct.pack(">HHH", 0x0807, 0x0403, 0x0804))),
        ext(43, bytes([2]) + struct.pack(">H", 0x0304)),
        ext(51, vec16(struct.pack(">HH", 0x001d, 32) + share)),
    ])
    body = (b"\x03\x03" + random + bytes([32]) + bytes(32) + vec16(struct.pack(">HH", 0x1301, 0x1302))
            + b"\x01\x00" + vec16(extensions))
    return b"\x01" + struct.pack(">I", len(body))[1:] + body


def main(args):
    if args[0] == "seal":
        hello, private, public = (bytes.fromhex(a) for a in args[1:4])
        version = [int(v) for v in args[6].split(".")]
        print(session_id(hello, private, public, int(args[4]), bytes.fromhex(args[5]),
                         version).hex())
        return 0
    if args[0] == "hello":
        public = base64.urlsafe_b64decode(args[1] + "=")
        private_key = X25519PrivateKey.generate()
        private = private_key.private_bytes(serialization.Encoding.Raw,
                                            serialization.PrivateFormat.Raw,
                                            serialization.NoEncryption())
        share = private_key.public_key().public_bytes(serialization.Encoding.Raw,
                                                      serialization.PublicFormat.Raw)
        hello = build_hello(os.urandom(32), share, args[2])
        sid = session_id(hello, private, public, int(args[3]), bytes.fromhex(args[4]), [1, 0, 0])
        hello = hello[:SESSION_ID_AT] + sid + hello[SESSION_ID_AT + 32:]
        print((b"\x16\x03\x01" + struct.pack(">H", len(hello)) + hello).hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
