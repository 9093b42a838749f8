# Sourced by setup.sh and test-fresh-machine.sh: finds the Debian archive mirror
# that this machine's apt already uses, so that further suites come from the same
# place.
#
#   debian_mirror [APT_ETC]   prints the mirror's URI, or nothing when none is found
#
# Reads every form apt reads, under APT_ETC (default /etc/apt):
#   - one-line entries in sources.list and sources.list.d/*.list:
#       deb [ arch=amd64 signed-by=... ] URI SUITE COMPONENT...
#     with or without options, "deb" or "deb-src", comments (# to the end of the
#     line) and blank lines;
#   - deb822 stanzas in sources.list.d/*.sources: fields in any case, values on
#     continuation lines, several URIs and suites in one stanza, "Enabled: no",
#     comment lines (a line that starts with #) anywhere, also between the fields
#     of one stanza, where they do not end it: only an empty line does.
# An entry counts when one of its suites is a Debian release suite (a code name or
# stable/testing/unstable, with or without -updates, -backports or -proposed-updates):
# the security archive, whose suites end in -security, and other vendors' archives,
# whose suites have other names, do not. The first such URI in apt's reading order wins
# (sources.list first, then sources.list.d's files by name).

debian_mirror() {
  local etc=${1:-/etc/apt}
  local files=() file
  [ -f "$etc/sources.list" ] && files+=("$etc/sources.list")
  # apt reads sources.list.d's files in the order of their names, whatever their form.
  while IFS= read -r file; do
    [ -f "$file" ] && files+=("$file")
  done <<<"$(printf '%s\n' "$etc"/sources.list.d/*.list "$etc"/sources.list.d/*.sources | LC_ALL=C sort)"
  [ "${#files[@]}" -eq 0 ] && return 0
  awk '
    BEGIN { enabled = 1 }
    function release_suite(s) {
      return s ~ /^(buster|bullseye|bookworm|trixie|forky|duke|sid|stable|oldstable|oldoldstable|testing|unstable|experimental)(-updates|-backports|-proposed-updates)?$/
    }
    function found(uri) { print uri; done = 1; exit }
    # A deb822 stanza ends: take its first URI when it is an enabled Debian entry.
    function end_stanza(   n, uris, suites, i) {
      if (in_stanza && enabled && types ~ /(^| )deb(-src)?( |$)/) {
        n = split(stanza_suites, suites, " ")
        for (i = 1; i <= n; i++) {
          if (release_suite(suites[i])) { split(stanza_uris, uris, " "); found(uris[1]) }
        }
      }
      in_stanza = 0; enabled = 1; types = ""; stanza_uris = ""; stanza_suites = ""; field = ""
    }
    FNR == 1 { end_stanza(); deb822 = (FILENAME ~ /\.sources$/) }
    deb822 {
      # A comment line, anywhere in a stanza, is skipped; only an empty line
      # ends a stanza.
      if ($0 ~ /^#/) next
      if ($0 ~ /^[ \t]*$/) { end_stanza(); next }
      in_stanza = 1
      if ($0 ~ /^[ \t]/) { value = $0 }  # a continuation of the field above
      else {
        field = tolower(substr($0, 1, index($0, ":") - 1))
        value = substr($0, index($0, ":") + 1)
      }
      if (field == "types") types = types " " value
      else if (field == "uris") stanza_uris = stanza_uris " " value
      else if (field == "suites") stanza_suites = stanza_suites " " value
      else if (field == "enabled" && value ~ /^[ \t]*(no|false|0)[ \t]*$/) enabled = 0
      gsub(/[ \t]+/, " ", types)
      next
    }
    { sub(/#.*/, "") }
    $1 == "deb" || $1 == "deb-src" {
      line = $0
      sub(/^[ \t]*deb(-src)?[ \t]+/, "", line)
      if (line ~ /^\[/) {  # options, which may hold spaces
        if (index(line, "]") == 0) next
        line = substr(line, index(line, "]") + 1)
      }
      n = split(line, words, " ")
      if (n >= 2 && release_suite(words[2])) found(words[1])
    }
    END { if (!done) end_stanza() }
  ' "${files[@]}"
}
