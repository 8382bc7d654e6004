# Writes OUTPUT from INPUT (env.example) with every assignment commented out, under a header
# for its place in /etc.
file(READ ${INPUT} text)
string(REGEX REPLACE "^# patchwindow settings\\. Copy this file to \\.env and fill in the values\\.\n" "" text "${text}")
string(REGEX REPLACE "^# Variables already set in the process environment take precedence over this file\\.\n" ""
       text "${text}")
# A line that starts with a letter is an assignment. (CMake's "^" matches where each search
# resumes, not at line starts: a line feed put in front stands for the first line's start.)
string(REGEX REPLACE "\n([A-Za-z_])" "\n#\\1" text "\n${text}")
string(SUBSTRING "${text}" 1 -1 text)
set(header
    "# patchwindow settings, read by systemd for the patchwindow service (EnvironmentFile).\n"
    "# Uncomment and fill in the variables, check them with `patchwindow check` (see the README),\n"
    "# then start the service with `systemctl enable --now patchwindow`.\n")
string(CONCAT text ${header} "${text}")
file(WRITE ${OUTPUT} "${text}")
