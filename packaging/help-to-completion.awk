# Writes the bash completion of tavrin from the records of
# packaging/help-pages: per command path its commands and options, and what
# the value of each option (and a command's argument) is, so that a profile
# id, a folder, a file or one of fixed words is offered there.
# Fields: kind, command path, entry, text. Works with mawk and gawk.

function remember(path) {
  if (!(path in seen)) { seen[path] = 1; paths[++npaths] = path }
}

# What the value of an option or argument is: "profile" (an id from
# `tavrin list --json`), "dir", "file", "choice:WORDS", "text"; "" for a
# flag. A profile's new id ("profile add") is the user's to choose.
function value_kind(kind, path, spec, text,    w, n, name, meta, words) {
  n = split(spec, w, " ")
  if (kind == "A") return (w[2] == "ID" && path != "profile add") ? "profile" : "text"
  name = w[1]
  meta = (n >= 2 && w[2] != "PFLICHT" && w[2] != "...") ? w[2] : ""
  if (meta == "") return ""
  if (name == "--profile") return "profile"
  if (meta ~ /\|/) { gsub(/\|/, " ", meta); return "choice:" meta }
  if (meta == "MODUS") {
    # "ftp, ftps_explicit, ftps_implicit oder sftp; ...": the words the
    # text names before its first semicolon.
    words = text
    sub(/;.*/, "", words)
    gsub(/,/, "", words)
    gsub(/ oder /, " ", words)
    return "choice:" words
  }
  # The server's folder (--remote) is no local one.
  if (name == "--remote") return "text"
  if (meta == "ORDNER" || name == "--home" || name == "--project" || name == "--source") return "dir"
  if (meta == "DATEI" || name == "--manifest" || name == "--path") return "file"
  return "text"
}

$1 == "D" { remember($2) }
$1 == "S" { commands[$2] = commands[$2] (commands[$2] == "" ? "" : " ") $3 }
$1 == "A" { argument[$2] = value_kind("A", $2, $3, $4) }
$1 == "O" {
  n = split($3, w, " ")
  m = split(w[1], names, ",")
  v = value_kind("O", $2, $3, $4)
  for (k = 1; k <= m; k++) {
    options[$2] = options[$2] (options[$2] == "" ? "" : " ") names[k]
    if (v != "") values[++nvalues] = "    \"" $2 " " names[k] "\") echo \"" v "\" ;;"
  }
}

END {
  print "# bash completion for tavrin(1): commands, options, profile ids."
  print "# Made by packaging/help-pages from the program's --help; do not edit."
  print ""
  print "_tavrin_commands() {  # PATH: the commands below a command"
  print "  case \"$1\" in"
  for (i = 1; i <= npaths; i++)
    if (commands[paths[i]] != "") print "    \"" paths[i] "\") echo \"" commands[paths[i]] "\" ;;"
  print "  esac"
  print "}"
  print ""
  print "_tavrin_options() {  # PATH"
  print "  case \"$1\" in"
  for (i = 1; i <= npaths; i++) print "    \"" paths[i] "\") echo \"" options[paths[i]] "\" ;;"
  print "  esac"
  print "}"
  print ""
  print "# What follows an option: profile, dir, file, choice:WORDS or text;"
  print "# nothing for a flag."
  print "_tavrin_value() {  # PATH OPTION"
  print "  case \"$1 $2\" in"
  for (i = 1; i <= nvalues; i++) print values[i]
  print "  esac"
  print "}"
  print ""
  print "_tavrin_argument() {  # PATH: what a command's argument is"
  print "  case \"$1\" in"
  for (i = 1; i <= npaths; i++)
    if (paths[i] in argument) print "    \"" paths[i] "\") echo \"" argument[paths[i]] "\" ;;"
  print "  esac"
  print "}"
  print ""
  while ((getline line < tail) > 0) if (line !~ /^# shellcheck /) print line
}
