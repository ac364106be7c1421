# Reshapes the help text for help2man (cmake/DravikInstall.cmake, dravik_man_page); the
# program prints it unchanged.
# What comes before the options (the version, a one-line summary) is said by the page's
# own header and NAME line.
1,/^Options:/{/^Options:/!d}
# A tag and its text are set apart by two spaces, not by a colon.
s/^\(  -.*[^ ]\)  *: /\1  /
