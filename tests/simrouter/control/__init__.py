"""The control channel: line-oriented JSON commands, rules and faults."""
