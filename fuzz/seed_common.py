"""Helpers shared by the seed writers of the fuzz targets."""


def checksum(b):
    """The wire checksum: the XOR of all bytes XORed with the sum of each byte times its index."""
    x = s = 0
    for i, c in enumerate(b):
        x ^= c
        s = (s + c * i) & 0xFFFFFFFF
    return x ^ s
