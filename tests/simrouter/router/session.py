"""Per-connection KWP state of a router instance."""

import itertools


class Sub:
    __slots__ = ("text", "topic", "group", "flags", "seq")

    def __init__(self, text, topic, group, flags, seq):
        self.text = text          # the full subscription text as the client sent it
        self.topic = topic        # what is matched against published topics
        self.group = group        # "#share/<group>/<topic>" key, or None
        self.flags = flags        # the request's flags byte
        self.seq = seq            # router-wide creation order


class Session:
    """What the router knows about one connection's client."""

    def __init__(self, conn):
        self.conn = conn
        self.state = "login"          # login -> subscribing (logged in) -> established (barrier answered)
        self.client_name = None
        self.user = None
        self.vpn = None
        self.login = None             # decoded login request
        self.no_local = False
        self.priority = 1             # deliver-to-one priority (first byte of subscriber priority)
        self.p2p_base = None          # the inbox base the router expects
        self.p2p_sent = False         # the login answer named the inbox base itself
        self.established_noted = False
        self.adctl_version = None     # the guaranteed-control version the client writes now
        self.adctl_prev = None        # the one before the router last switched it, until the client follows
        self.subs = {}                # text -> Sub, in first-subscribed order
        self.last_dto = 0             # when deliver-to-one last chose this connection
        self.logins = 0

    @property
    def logged_in(self):
        return self.state != "login"

    def expected_barrier(self):
        return None if self.p2p_base is None else self.p2p_base + "/>"

    def is_barrier(self, topic):
        want = self.expected_barrier()
        if want is not None:
            return topic == want
        # The client made up its inbox base (no virtual router name was given).
        return (self.client_name is not None and topic.startswith("#P2P/")
                and topic.endswith("/" + self.client_name + "/>"))

    def version_sent(self, version):
        """The router sent a guaranteed-control message that switches the client to
        `version`; messages the client wrote before reading it still carry the old one."""
        if self.adctl_version is not None and version != self.adctl_version:
            self.adctl_prev = self.adctl_version
        self.adctl_version = version

    def version_seen(self, version):
        """Whether a client message's guaranteed-control version is the one the client
        should write now (or still the one before the last switch)."""
        if version == self.adctl_version:
            self.adctl_prev = None
            return True
        return version == self.adctl_prev

    def describe(self):
        return {"client": self.client_name, "user": self.user, "vpn": self.vpn, "state": self.state,
                "adctl_version": self.adctl_version, "subscriptions": [s.text for s in self.subs.values()],
                "priority": self.priority, "no_local": self.no_local}


_seq = itertools.count(1)


def next_sub_seq():
    return next(_seq)
