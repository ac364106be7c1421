# Reshapes the help text for help2man (cmake/DravikInstall.cmake, dravik_man_page); the
# program prints it unchanged.
# What comes before the options (the version, a one-line summary) is said by the page's
# own header and NAME line.
1,/^Options:/{/^Options:/!d}
# A tag and its text are set apart by two spaces, not by a colon.
s/^\(  -.*[^ ]\)  *: /\1  /
# The quit option named as the others are, long form first, and its sentence ended.
s/^  -q --quit  \(.*[^.]\)$/  --quit, -q  \1./
# The options of the account set-up and the wizard's overrides take a value, which the
# help text does not show.
s/^  --\(overrideserverurl\|serverurl\)  /  --\1 <url>  /
s/^  --\(overridelocaldir\|localdirpath\)  /  --\1 <folder>  /
s/^  --remotedirpath  /  --remotedirpath <folder>  /
s/^  --userid  /  --userid <user>  /
s/^  --apppassword  /  --apppassword <password>  /
s/^  --isvfsenabled  /  --isvfsenabled <0|1>  /
