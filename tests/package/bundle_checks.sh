# Checks shared by the bundle tests (sourced): what every bundle must hold and say.

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# bundle_docs: the documents every bundle holds at its top (the examples' sources as in the tree).
bundle_docs() {
  echo LICENSE README.md CHANGELOG.md
  (cd "$(dirname "${BASH_SOURCE[0]}")/../../examples" \
    && find . -type f \( -name '*.md' -o -name '*.c' -o -name '*.py' -o -name '*.pas' -o -name '*.cs' \) | sed 's|^\./|examples/|')
}

# check_bundle_files TOP FILE...: exactly these regular files and links below TOP, the checksums
# right, and the version of the header the one in the bundle's name.
check_bundle_files() {
  local top=$1; shift
  local expected actual
  expected=$(printf '%s\n' "$@" SHA256SUMS | sort)
  actual=$(cd "$top" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
  [ "$expected" = "$actual" ] || fail "the bundle's files differ from the expected list:
$(diff <(echo "$expected") <(echo "$actual"))"
  (cd "$top" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
  [ "$(wc -l <"$top/SHA256SUMS")" = "$(($# ))" ] || fail "SHA256SUMS does not list every file"
  local header_version
  header_version=$(sed -n 's/^#define WSBRIDGE_VERSION_STRING "\(.*\)"$/\1/p' "$top/include/orvanel_wsbridge32.h")
  [ "$header_version" = "$VERSION" ] || fail "the header says $header_version, the bundle $VERSION"
  grep -q "MIT License" "$top/LICENSE" && grep -q "The Orvanel_WsBridge32 authors" "$top/LICENSE" \
    || fail "LICENSE is not the MIT licence of the authors"
}

# check_stripped OBJDUMP FILE: no DWARF left, and a .gnu_debuglink naming the symbols file.
check_stripped() {
  local objdump=$1 file=$2
  local sections
  sections=$("$objdump" -h "$file")
  ! grep -q '\.debug_info' <<<"$sections" || fail "$file still holds its debug information"
  grep -q '\.gnu_debuglink' <<<"$sections" || fail "$file has no link to its debug file"
}

# check_readme TOP: the bundle's README is written for its user: every file it links to is in the
# bundle, every #anchor is one of its headings, and it says nothing about the source tree's
# scripts/ or build/.
check_readme() {
  local top=$1 readme=$1/README.md target anchors
  ! grep -nE '(^|[^a-z/])(scripts|build)/' "$readme" || fail "the bundle's README speaks of scripts/ or build/"
  anchors=$(sed -n 's/^#\+ //p' "$readme" | tr 'A-Z' 'a-z' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g')
  while read -r target; do
    case "$target" in
      *://*) ;;
      '#'*) grep -qx -- "${target#\#}" <<<"$anchors" || fail "the bundle's README links to a missing heading $target" ;;
      *) [ -e "$top/${target%%#*}" ] || fail "the bundle's README links to $target, which the bundle does not hold" ;;
    esac
  done < <(grep -oE '\]\([^) ]+\)' "$readme" | sed -e 's/^](//' -e 's/)$//')
}
