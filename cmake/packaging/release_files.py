#!/usr/bin/python3
"""Files of a release that must come out the same from the same commit (release_artifacts.sh).

  release_files.py archive OUTPUT.{zip,tar.gz} DIR NAME...
      packs DIR/NAME... into OUTPUT: entries in sorted order, every time SOURCE_DATE_EPOCH, owner
      and group root, modes 0755 for directories and executables and 0644 for the rest.
  release_files.py bundle-readme TEMPLATE README.md VERSION MAJOR LIBDIR OUTPUT
      writes the bundle's README: TEMPLATE with its placeholders filled in, and @REFERENCE@
      replaced by the user's sections of the project's README (a link to a file the bundle does
      not hold becomes its text).
  release_files.py changelog-entry CHANGELOG.md
      prints the newest entry's text (without its heading).
  release_files.py changelog-debian CHANGELOG.md PACKAGE VERSION DISTRIBUTION MAINTAINER
      prints the newest entry as a Debian changelog entry, dated SOURCE_DATE_EPOCH.
"""
import gzip
import io
import os
import re
import stat
import sys
import tarfile
import textwrap
import time
import zipfile


def epoch():
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if not value:
        sys.exit("release_files.py: SOURCE_DATE_EPOCH is not set")
    return int(value)


def walk(root, names):
    """Every path below root/name for each name, relative to root, sorted, directories included."""
    paths = []
    for name in names:
        paths.append(name)
        for parent, dirs, files in os.walk(os.path.join(root, name)):
            rel = os.path.relpath(parent, root)
            paths += [os.path.join(rel, d) for d in dirs] + [os.path.join(rel, f) for f in files]
    return sorted(set(paths))


def mode_of(st):
    if stat.S_ISDIR(st.st_mode) or st.st_mode & 0o111:
        return 0o755
    return 0o644


def archive(output, root, names):
    when = epoch()
    paths = walk(root, names)
    if output.endswith(".zip"):
        # zip keeps local time in two-second steps; the year must be 1980 or later.
        stamp = max(when, 315532800)
        date_time = tuple(time.gmtime(stamp)[:6])
        with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
            for path in paths:
                full = os.path.join(root, path)
                st = os.lstat(full)
                if stat.S_ISLNK(st.st_mode):
                    sys.exit(f"release_files.py: {path} is a link, which a zip cannot hold")
                is_dir = stat.S_ISDIR(st.st_mode)
                info = zipfile.ZipInfo(path + ("/" if is_dir else ""), date_time)
                info.create_system = 3  # Unix: the modes below mean something
                info.external_attr = ((stat.S_IFDIR if is_dir else stat.S_IFREG) | mode_of(st)) << 16
                if is_dir:
                    info.external_attr |= 0x10  # MS-DOS directory flag
                    z.writestr(info, b"")
                else:
                    info.compress_type = zipfile.ZIP_DEFLATED
                    with open(full, "rb") as f:
                        z.writestr(info, f.read(), compresslevel=9)
        return
    if not output.endswith(".tar.gz"):
        sys.exit(f"release_files.py: {output}: only .zip and .tar.gz")
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for path in paths:
            full = os.path.join(root, path)
            info = tar.gettarinfo(full, arcname=path)
            info.mtime = when
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            if not info.issym():
                info.mode = mode_of(os.lstat(full))
            if info.isreg():
                with open(full, "rb") as f:
                    tar.addfile(info, f)
            else:
                tar.addfile(info)
    with open(output, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as gz:
            gz.write(buffer.getvalue())


def newest_entry(changelog):
    """(version, text) of the first '## VERSION' section."""
    with open(changelog, encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"^## (\S+)\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not match:
        sys.exit(f"release_files.py: {changelog} has no '## VERSION' entry")
    return match.group(1), match.group(2).strip() + "\n"


def changelog_debian(changelog, package, version, distribution, maintainer):
    upstream, text = newest_entry(changelog)
    if not version.startswith(upstream + "-"):
        sys.exit(f"release_files.py: the newest entry of {changelog} is {upstream}, not {version}")
    # Paragraphs and bullets of the entry as the changelog's items: "  * " then text wrapped at 78.
    items, current = [], []
    for line in text.splitlines():
        if line.startswith("- ") or not line.strip():
            if current:
                items.append(" ".join(current))
            current = [line[2:].strip()] if line.startswith("- ") else []
        else:
            current.append(line.strip())
    if current:
        items.append(" ".join(current))
    lines = [f"{package} ({version}) {distribution}; urgency=medium", ""]
    for item in items:
        lines += textwrap.wrap(item, width=78, initial_indent="  * ", subsequent_indent="    ",
                               break_on_hyphens=False)
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(epoch()))
    lines += ["", f" -- {maintainer}  {date}", ""]
    sys.stdout.write("\n".join(lines))


# The sections of the project's README that a user of a bundle needs, in this order.
REFERENCE_SECTIONS = ["The seven functions", "Messages and buffers", "Memory", "Threads", "Unloading",
                      "A minimal host (C, Windows)", "Proxies", "Platform notes"]


# Sections of the project's README that the bundle's README has in a form of its own: links to them
# go to the bundle's heading.
OWN_SECTIONS = {"#trusting-a-private-certificate-authority-wss": "#trusting-a-servers-certificate-wss"}


def readme_sections(readme):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    sections = {}
    for match in re.finditer(r"^## (.+?)\n(.*?)(?=^## |\Z)", text, re.M | re.S):
        sections[match.group(1)] = match.group(2).strip()
    return sections


def bundle_readme(template, readme, version, major, libdir, output):
    sections = readme_sections(readme)
    parts = ["## Reference"]
    for title in REFERENCE_SECTIONS:
        if title not in sections:
            sys.exit(f"release_files.py: {readme} has no section '{title}'")
        body = re.sub(r"^### ", "#### ", sections[title], flags=re.M)
        parts += [f"### {title}", body]
    reference = "\n\n".join(parts)

    def link(match):
        text, target = match.group(1), match.group(2)
        if target in OWN_SECTIONS:
            return f"[{text}]({OWN_SECTIONS[target]})"
        if target.startswith("#") or target.startswith("examples/") or re.match(r"^[a-z]+://", target):
            return match.group(0)
        return f"{text} (in the source release)"
    reference = re.sub(r"\[([^\]]+)\]\(([^)\s]+)\)", link, reference)
    with open(template, encoding="utf-8") as f:
        text = f.read()
    text = (text.replace("@REFERENCE@", reference).replace("@VERSION@", version)
            .replace("@MAJOR@", major).replace("@LIBDIR@", libdir))
    leftover = re.findall(r"@[A-Z_]+@", text)
    if leftover:
        sys.exit(f"release_files.py: {template} has unknown placeholders {leftover}")
    with open(output + ".new", "w", encoding="utf-8") as f:
        f.write(text.rstrip() + "\n")
    os.replace(output + ".new", output)


def main(argv):
    if len(argv) >= 4 and argv[1] == "archive":
        archive(argv[2], argv[3], argv[4:])
    elif len(argv) == 8 and argv[1] == "bundle-readme":
        bundle_readme(*argv[2:])
    elif len(argv) == 3 and argv[1] == "changelog-entry":
        sys.stdout.write(newest_entry(argv[2])[1])
    elif len(argv) == 7 and argv[1] == "changelog-debian":
        changelog_debian(*argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
