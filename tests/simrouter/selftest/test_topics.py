"""Topic syntax and matching rules."""

import unittest

from ..router import topics as T


class TopicMatching(unittest.TestCase):
    def test_match_table(self):
        rows = [
            ("a/b", ["a/b"], ["a/bc", "a/b/c", "a"]),
            ("a/*", ["a/b"], ["a", "a/b/c"]),
            ("a/>", ["a/b", "a/b/c"], ["a"]),
            ("ab*", ["ab", "abc"], ["a", "ab/c"]),
            ("a/b*/c", ["a/b/c", "a/bx/c"], ["a/x/c", "a/b/c/d"]),
            ("a*b/c", ["a*b/c"], ["axb/c"]),
            ("a/>/c", ["a/>/c"], ["a/b/c"]),          # ">" in a middle level is literal
            ("*/b", ["x/b"], ["x/y/b"]),
            (">", ["a", "a/b"], []),
            ("a/b>", ["a/b>"], ["a/bc", "a/b/c"]),    # literal by default
        ]
        for sub, yes, no in rows:
            for t in yes:
                with self.subTest(sub=sub, topic=t):
                    self.assertTrue(T.match(sub, t))
            for t in no:
                with self.subTest(sub=sub, topic=t):
                    self.assertFalse(T.match(sub, t))

    def test_gt_suffix_as_wildcard(self):
        self.assertTrue(T.match("a/b>", "a/bc/d", "wildcard"))
        self.assertFalse(T.match("a/b>", "a/x", "wildcard"))

    def test_syntax(self):
        rows = [(b"a/b", None), (b"", "empty topic"), (b"a//b", "empty level"), (b"/a", "empty level"),
                (b"a/", "empty level"), (b"a\x00b", "NUL inside the topic"), (b"x" * 250, None)]
        for topic, err in rows:
            with self.subTest(topic=topic[:20]):
                self.assertEqual(T.syntax_error(topic), err)
        self.assertIn("at most 250", T.syntax_error(b"x" * 251))

    def test_shared_prefixes(self):
        rows = [("#share/g/a/b", ("a/b", "#share/g/a/b")),
                ("#noexport/#share/g/a", ("a", "#share/g/a")),
                ("#noexport/a/b", ("a/b", None)),
                ("#share/g", ("g", None)),
                ("a/b", ("a/b", None))]
        for text, want in rows:
            with self.subTest(text=text):
                self.assertEqual(T.split_share(text), want)
        self.assertEqual(T.split_share("#share/g/a", shared_supported=False), ("#share/g/a", None))
