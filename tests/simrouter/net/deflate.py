"""Stream compression: raw deflate (no zlib header or trailer), one endless stream
per direction for the life of the connection. The inflater takes any window up to
15 bits (the library deflates with 13); the deflater uses level 6 and window bits 15
and ends every write with a sync flush, so that the peer can inflate each KWP
message as soon as it arrives."""

import zlib

from .layers import Layer, LayerError

LEVEL = 6
WBITS = 15


class DeflateLayer(Layer):
    name = "deflate"

    def __init__(self):
        self.inflater = zlib.decompressobj(-WBITS)
        self.deflater = zlib.compressobj(LEVEL, zlib.DEFLATED, -WBITS)
        self.bytes_in = 0
        self.bytes_out = 0

    def decode(self, data):
        if self.inflater.eof:
            raise LayerError("deflate", "deflate_end", "bytes after the end of the deflate stream")
        try:
            out = self.inflater.decompress(data)
        except zlib.error as e:
            raise LayerError("deflate", "deflate_data", str(e)) from None
        if self.inflater.eof:
            # A final block ends the stream: the peer may not do that while the connection lives.
            raise LayerError("deflate", "deflate_end", "the client ended its deflate stream")
        self.bytes_in += len(data)
        return out

    def encode(self, data):
        out = self.deflater.compress(data) + self.deflater.flush(zlib.Z_SYNC_FLUSH)
        self.bytes_out += len(out)
        return out
