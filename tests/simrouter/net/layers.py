"""Byte layers: what sits between a socket and the KWP splitter (TLS, raw deflate).

A layer turns received bytes into the bytes of the layer above (`decode`) and bytes
to send into the bytes of the layer below (`encode`). A layer that cannot go on
raises LayerError; the record names the layer and the rule."""


class LayerError(Exception):
    def __init__(self, layer, rule, detail):
        super().__init__(f"{layer} {rule}: {detail}")
        self.layer = layer
        self.rule = rule
        self.detail = detail


class Layer:
    name = "layer"

    def decode(self, data):
        return data

    def encode(self, data):
        return data
