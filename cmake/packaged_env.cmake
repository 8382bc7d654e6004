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
# Under the unit some variables need other values than the example's: each is given here as the
# unit needs it, so that uncommenting it as it stands keeps the service working.
string(CONCAT spool "\n# Under the packaged unit the spool lives in the service's state folder, as here: a relative\n"
       "# folder would be under /usr/share/patchwindow, where the service may not write.\n"
       "#NOTICE_SPOOL_DIR=/var/lib/patchwindow/spool\n")
string(REPLACE "\n#NOTICE_SPOOL_DIR=spool\n" "${spool}" text "${text}")
string(CONCAT choices "\n# Likewise the choices waiting for Salesforce.\n#CHOICE_SPOOL_DIR=/var/lib/patchwindow/choices\n")
string(REPLACE "\n#CHOICE_SPOOL_DIR=choices\n" "${choices}" text "${text}")
string(CONCAT secrets "\n# Leave it commented out: the packaged unit sets it as here. Set empty, it would leave links\n"
       "# unsigned.\n#LINK_SECRET_FILE=/run/credentials/patchwindow.service/link-secret\n")
string(REPLACE "\n#LINK_SECRET_FILE=\n" "${secrets}" text "${text}")
string(REPLACE "\n#TEMPLATES_OVERRIDE_DIR=\n" "\n#TEMPLATES_OVERRIDE_DIR=/etc/patchwindow/templates\n" text "${text}")
string(CONCAT reload "\n# Leave it commented out: the packaged unit sets it as here, to the copy of this file that a\n"
       "# reload reads. Set empty, a reload would read none of this file's changes.\n"
       "#ENV_FILE=/run/patchwindow/patchwindow.env\n")
string(REPLACE "\n#ENV_FILE=\n" "${reload}" text "${text}")
foreach(trap "#NOTICE_SPOOL_DIR=spool" "#CHOICE_SPOOL_DIR=choices" "#LINK_SECRET_FILE=\n" "#ENV_FILE=\n")
  string(FIND "${text}" "${trap}" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "packaged_env.cmake: ${trap} is still in the settings file: env.example changed")
  endif()
endforeach()
set(header
    "# patchwindow settings, read by systemd for the patchwindow service (EnvironmentFile).\n"
    "# Uncomment and fill in the variables, check them with `patchwindow check` (see the README),\n"
    "# then start the service with `systemctl enable --now patchwindow`.\n")
string(CONCAT text ${header} "${text}")
file(WRITE ${OUTPUT} "${text}")
