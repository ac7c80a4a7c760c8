"""AES-128 encryption (the forward cipher only) and the counter-mode key stream of package data.

Slow pure Python, meant for the small packages of tests."""


def _xtime(a):
    a <<= 1
    return (a ^ 0x11B) & 0xFF if a & 0x100 else a


def _mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a = _xtime(a)
        b >>= 1
    return r


def _make_sbox():
    # inverses through powers of the generator 3
    exp = [0] * 255
    log = [0] * 256
    x = 1
    for i in range(255):
        exp[i] = x
        log[x] = i
        x = _mul(x, 3)
    inv = [0] + [exp[(255 - log[a]) % 255] for a in range(1, 256)]
    box = []
    for a in range(256):
        x = inv[a]
        y = x
        for _ in range(4):
            x = ((x << 1) | (x >> 7)) & 0xFF
            y ^= x
        box.append(y ^ 0x63)
    return bytes(box)


SBOX = _make_sbox()
MUL2 = bytes(_xtime(a) for a in range(256))
MUL3 = bytes(_xtime(a) ^ a for a in range(256))


def expand_key(key):
    if len(key) != 16:
        raise ValueError("AES-128 needs a 16-byte key")
    w = [list(key[i:i + 4]) for i in range(0, 16, 4)]
    rcon = 1
    for i in range(4, 44):
        t = list(w[i - 1])
        if i % 4 == 0:
            t = t[1:] + t[:1]
            t = [SBOX[b] for b in t]
            t[0] ^= rcon
            rcon = _xtime(rcon)
        w.append([w[i - 4][j] ^ t[j] for j in range(4)])
    return [sum(w[r * 4:r * 4 + 4], []) for r in range(11)]


def encrypt_block(round_keys, block):
    s = [b ^ k for b, k in zip(block, round_keys[0])]
    for rnd in range(1, 11):
        s = [SBOX[b] for b in s]
        # rows shift left by their index; the state is column-major
        s = [s[(i + 4 * (i % 4)) % 16] for i in range(16)]
        if rnd != 10:
            out = []
            for c in range(4):
                a0, a1, a2, a3 = s[4 * c:4 * c + 4]
                out += [MUL2[a0] ^ MUL3[a1] ^ a2 ^ a3, a0 ^ MUL2[a1] ^ MUL3[a2] ^ a3,
                        a0 ^ a1 ^ MUL2[a2] ^ MUL3[a3], MUL3[a0] ^ a1 ^ a2 ^ MUL2[a3]]
            s = out
        s = [b ^ k for b, k in zip(s, round_keys[rnd])]
    return bytes(s)


def ctr_crypt(key, data, offset=0):
    """ctr_crypt_python through the openssl command (much faster); falls back to Python."""
    import subprocess
    skip = offset % 16
    iv = (offset // 16).to_bytes(16, "big").hex()
    try:
        r = subprocess.run(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key.hex(),
                            "-iv", iv], input=bytes(skip) + bytes(data), capture_output=True,
                           timeout=120, check=True)
        if len(r.stdout) == skip + len(data):
            return r.stdout[skip:]
    except (OSError, subprocess.SubprocessError):
        pass
    return ctr_crypt_python(key, data, offset)


def ctr_crypt_python(key, data, offset=0):
    """Package bytes from `offset` combined with the key stream of the whole package.

    Byte p uses byte p % 16 of AES(key, p // 16 as a 128-bit big-endian number)."""
    rk = expand_key(key)
    out = bytearray(len(data))
    block_no = offset // 16
    pos = offset % 16
    stream = encrypt_block(rk, block_no.to_bytes(16, "big"))
    for i, b in enumerate(data):
        if pos == 16:
            block_no += 1
            pos = 0
            stream = encrypt_block(rk, block_no.to_bytes(16, "big"))
        out[i] = b ^ stream[pos]
        pos += 1
    return bytes(out)


def xor_scramble(data, key):
    k = key.encode("latin-1")
    return bytes(b ^ k[i % len(k)] for i, b in enumerate(data))


def file_checksum(data):
    """Decimal text: sum over 8192-byte blocks, numbered from 1, of number x block checksum."""
    from common import data_checksum
    total = 0
    for n, start in enumerate(range(0, len(data), 8192), start=1):
        total += n * data_checksum(data[start:start + 8192])
    return str(total & 0xFFFFFFFF)
