# Reshapes the help text for help2man (cmake/DravikInstall.cmake, dravik_man_page); the
# program prints it unchanged.
# The first line repeats the page's NAME line.
1{/ - /d}
# A tag and its text need two spaces between them.
s/^\(  --max-sync-retries \[n\]\) /\1  /
# The remote folder is the option's argument.
s/^  --path   */  --path [folder]  /
# A sentence of its own, continued on the next line.
s/^\(  --password, -p \[pass\]  Use \[pass\] as password\)$/\1./
