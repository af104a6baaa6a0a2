"""KWP codec: pure functions over bytes, no sockets, no sessions, no configuration."""
