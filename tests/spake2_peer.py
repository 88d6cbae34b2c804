"""The reference SPAKE2 side for interoperability tests.

Usage: spake2_peer.py SIDE PASSWORD_HEX ID_A_HEX ID_B_HEX SEED_HEX [PEER_MESSAGE_HEX]
Prints our message as hex; with a peer message also the key as hex on a second line. The seed
makes the secret scalar repeatable, so a second call with the peer's message finishes the same
exchange that the first call started.
"""
import hashlib
import sys

from spake2 import SPAKE2_A, SPAKE2_B


def main():
    side, password, id_a, id_b, seed = sys.argv[1:6]
    counter = [0]

    def entropy(n):
        out = b""
        while len(out) < n:
            out += hashlib.sha256(bytes.fromhex(seed) + bytes([counter[0]])).digest()
            counter[0] += 1
        return out[:n]

    cls = SPAKE2_A if side == "A" else SPAKE2_B
    s = cls(bytes.fromhex(password), idA=bytes.fromhex(id_a), idB=bytes.fromhex(id_b),
            entropy_f=entropy)
    print(s.start().hex())
    if len(sys.argv) > 6:
        try:
            print(s.finish(bytes.fromhex(sys.argv[6])).hex())
        except Exception as e:  # noqa: BLE001 - report any refusal as such
            print("refused:" + type(e).__name__)


main()
