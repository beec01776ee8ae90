#!/usr/bin/python3
"""The man page of wsbridge-cat (tools/wsbridge-cat.1) against the program's --help: the same
options with the same arguments, the same exit statuses, the version, and a page that man
renders without a warning.

    man_page_test.py --cat PATH --page tools/wsbridge-cat.1
"""
import argparse
import re
import shlex
import subprocess
import sys
import unittest

CAT = None
PAGE = None


def help_text():
    return subprocess.run([CAT, "--help"], stdout=subprocess.PIPE, check=True, text=True, timeout=30).stdout


def page_text():
    with open(PAGE, encoding="utf-8") as f:
        return f.read()


def section(page, title):
    """The roff source of the man page's section title (up to the next .SH)."""
    match = re.search(r'^\.SH "?' + re.escape(title) + r'"?\n(.*?)(?=^\.SH |\Z)', page, re.M | re.S)
    if not match:
        raise AssertionError(f"the man page has no section {title}")
    return match.group(1)


def help_options(text):
    """{option: argument} of the help's option list; a short form counts as an option of its own."""
    block = text.split("Options:\n", 1)[1].split("\n\n", 1)[0]
    options = {}
    for line in block.splitlines():
        match = re.match(r"^  (?:(-\w), )?(--[a-z-]+)(?: ([A-Z]+))?(?:\s|$)", line)
        if match:
            short, long_form, argument = match.groups()
            options[long_form] = argument
            if short:
                options[short] = argument
    return options


def page_options(page):
    """{option: argument} of the .TP entries of the page's OPTIONS section."""
    options = {}
    lines = section(page, "OPTIONS").splitlines()
    for i, line in enumerate(lines):
        if line != ".TP" or i + 1 >= len(lines):
            continue
        tag = lines[i + 1].replace("\\-", "-")
        match = re.match(r'^\.BI (--[a-z-]+) " ([A-Z]+)"$', tag)
        if match:
            options[match.group(1)] = match.group(2)
            continue
        match = re.match(r'^\.BR? (.*)$', tag)
        if not match:
            raise AssertionError(f"an OPTIONS entry the test cannot read: {tag}")
        for name in re.findall(r"(--?[a-z][a-z-]*)", match.group(1)):
            options[name] = None
    return options


class ManPageTest(unittest.TestCase):
    def test_options_match_the_help(self):
        from_help, from_page = help_options(help_text()), page_options(page_text())
        self.assertGreater(len(from_help), 0, "no options read from --help")
        self.assertEqual(from_page, from_help)

    def test_exit_statuses_match_the_help(self):
        text = " ".join(help_text().split())
        said = text.split("Exit status:", 1)[1].strip()
        from_help = set(re.findall(r"(?:^|; )(\d+) ", said))
        from_page = set(re.findall(r"^\.B (\d+)$", section(page_text(), "EXIT STATUS"), re.M))
        self.assertGreater(len(from_help), 0, "no exit statuses read from --help")
        self.assertEqual(from_page, from_help)

    def test_version_in_the_title(self):
        version = subprocess.run([CAT, "--version"], stdout=subprocess.PIPE, check=True, text=True,
                                 timeout=30).stdout.split()[-1]
        title = page_text().splitlines()[0]
        self.assertIn(f'"Orvanel_WsBridge32 {version}"', title)

    def test_renders_without_warnings(self):
        result = render()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertIn("wsbridge-cat", result.stdout)

    def test_list_entries_keep_their_tag_apart(self):
        # A .TP tag shorter than the indent shares its line with the text: at least two spaces
        # must part them, or the tag reads as the text's first word.
        page, rendered = page_text(), render().stdout.splitlines()
        for title in re.findall(r'^\.SH "?([^"\n]+)"?$', page, re.M):
            lines = section(page, title).splitlines()
            start = rendered.index(title)
            end = next((i for i in range(start + 1, len(rendered)) if re.match(r"^[A-Z]", rendered[i])),
                       len(rendered))
            body = [line.strip() for line in rendered[start + 1:end]]
            for i, line in enumerate(lines[:-1]):
                if not line.startswith(".TP"):
                    continue
                tag = lines[i + 1].replace("\\-", "-")
                # .B, .BI, .BR: their words (the alternating ones written together); else the text.
                match = re.match(r"^\.(B|BI|BR|I|IR) (.*)$", tag)
                if match:
                    words = shlex.split(match.group(2))
                    tag = " ".join(words) if match.group(1) in ("B", "I") else "".join(words)
                with self.subTest(section=title, tag=tag):
                    starts = [text for text in body if text.startswith(tag)]
                    self.assertTrue(starts, f"{tag} not found in the rendered section")
                    rest = starts[0][len(tag):]
                    self.assertTrue(rest == "" or rest.startswith("  "), starts[0])


def render():
    return subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", PAGE], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60,
                          env={"MANWIDTH": "80", "LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin"})


def main():
    global CAT, PAGE
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--cat", required=True)
    parser.add_argument("--page", required=True)
    args, rest = parser.parse_known_args()
    CAT, PAGE = args.cat, args.page
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
