# Formats the records of packaging/help-pages as the roff page tavrin(1):
# the program's own options, then one subsection per command with its
# usage, arguments and options, then the fixed sections in tavrin.1.tail.
# Fields: kind, command path, entry, text. Works with mawk and gawk.

function text(s) {
  gsub(/\\/, "\\e", s)
  gsub(/--/, "\\-\\-", s)
  if (s ~ /^[.']/) s = "\\&" s
  return s
}

function opt(s) {
  gsub(/\\/, "\\e", s)
  gsub(/-/, "\\-", s)
  return s
}

# "--profile TEXT PFLICHT" or "-h,--help": the names in bold, the value in
# italics, "PFLICHT" and "..." as words.
function entry(kind, spec,    w, n, i, names, m, k, out) {
  n = split(spec, w, " ")
  if (kind == "A") {
    out = "\\fI" opt(w[1]) "\\fR"
    i = 3
  } else {
    m = split(w[1], names, ",")
    out = ""
    for (k = 1; k <= m; k++) out = out (k > 1 ? ", " : "") "\\fB" opt(names[k]) "\\fR"
    i = 2
  }
  for (; i <= n; i++) {
    if (w[i] == "PFLICHT") out = out " (Pflicht)"
    else if (w[i] == "...") out = out " (mehrfach möglich)"
    else out = out " \\fI" opt(w[i]) "\\fR"
  }
  return out
}

# "Tavrin profile add [OPTIONEN] id": the command in bold, the rest in
# italics, named as it is typed.
function usage(path, u,    w, n, i, depth, out) {
  n = split(u, w, " ")
  depth = (path == "") ? 1 : split(path, pw, " ") + 1
  out = ".B tavrin"
  for (i = 2; i <= depth; i++) out = out " " w[i]
  out = out "\n"
  for (i = depth + 1; i <= n; i++) {
    if (w[i] ~ /^\[.*\]$/) out = out "[\\fI" opt(substr(w[i], 2, length(w[i]) - 2)) "\\fR] "
    else out = out "\\fI" opt(w[i]) "\\fR "
  }
  sub(/ $/, "", out)
  return out
}

FILENAME != ARGV[1] { print; next }

$1 == "D" && $2 == "" {
  summary = $4
  sub(/\. .*/, "", summary)
  print ".\\\" Made by packaging/help-pages from the program's --help; do not edit."
  print ".TH TAVRIN 1 \"" date "\" \"Tavrin " version "\" \"Benutzerbefehle\""
  # German words, English hyphenation rules: no hyphenation at all.
  print ".nh"
  print ".SH NAME"
  print "tavrin \\- " text(summary)
  print ".SH ÜBERSICHT"
  print ".B tavrin"
  print "[\\fIOPTIONEN\\fR] [\\fIBEFEHL\\fR [\\fIOPTIONEN DES BEFEHLS\\fR]]"
  print ".SH BESCHREIBUNG"
  print text($4)
  print ".SH OPTIONEN"
  next
}
$1 == "D" {
  if (!commands_begun) { print ".SH BEFEHLE"; commands_begun = 1 }
  print ".SS \"" $2 "\""
  print text($4)
  next
}
$1 == "U" && $2 != "" {
  print ".PP"
  print usage($2, $4)
  next
}
# Every command takes -h,--help; the program's options name it once.
$1 == "O" && $2 != "" && $3 == "-h,--help" { next }
$1 == "A" || $1 == "O" {
  print ".TP"
  print entry($1, $3)
  if ($4 != "") print text($4)
  next
}
