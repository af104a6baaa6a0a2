"""Topic syntax and matching, level by level, with the wildcard rules the library
itself applies: a level "*" matches one level, a level ending in "*" matches any level
that begins with its prefix (the prefix itself included), a last level ">" matches one
or more further levels; "*" and ">" anywhere else are ordinary characters."""

MAX_TOPIC = 250
SHARE_PREFIX = "#share/"
NOEXPORT_PREFIX = "#noexport/"


def syntax_error(topic_bytes):
    """None for a valid subscription topic, else the reason."""
    if not topic_bytes:
        return "empty topic"
    if len(topic_bytes) > MAX_TOPIC:
        return f"topic of {len(topic_bytes)} bytes, at most {MAX_TOPIC}"
    if b"\x00" in topic_bytes:
        return "NUL inside the topic"
    if topic_bytes.startswith(b"/") or topic_bytes.endswith(b"/") or b"//" in topic_bytes:
        return "empty level"
    return None


def split_share(text, shared_supported=True):
    """(match topic, share group key or None): "#noexport/" is removed, and
    "#share/<group>/<topic>" names a group when the router offers shared subscriptions."""
    t = text
    if shared_supported and t.startswith(NOEXPORT_PREFIX) and len(t) > len(NOEXPORT_PREFIX):
        t = t[len(NOEXPORT_PREFIX):]
    if shared_supported and t.startswith(SHARE_PREFIX):
        rest = t[len(SHARE_PREFIX):]
        slash = rest.find("/")
        if slash >= 0:
            return rest[slash + 1:], t
        return rest, None
    return t, None


def match(sub, topic, gt_suffix="literal"):
    """Does subscription `sub` match the published `topic`?"""
    s = sub.split("/")
    t = topic.split("/")
    last = len(s) - 1
    for i, lvl in enumerate(s):
        if i == last and lvl == ">":
            return len(t) > i
        if i == last and gt_suffix == "wildcard" and len(lvl) > 1 and lvl.endswith(">"):
            # A last level such as "b>": the level begins with "b", any further levels.
            return i < len(t) and t[i].startswith(lvl[:-1])
        if i >= len(t):
            return False
        if lvl == "*":
            continue
        if lvl.endswith("*"):
            if not t[i].startswith(lvl[:-1]):
                return False
            continue
        if lvl != t[i]:
            return False
    return len(s) == len(t)
