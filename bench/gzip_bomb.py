"""A gzip stream of n zero bytes, made a megabyte at a time: the bomb the
hardening benchmarks send to the hub and serve to the client."""
import zlib


def gzip_zeros(n):
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    out = []
    while n > 0:
        k = min(n, len(block))
        out.append(z.compress(block[:k]))
        n -= k
    out.append(z.flush())
    return b"".join(out)
