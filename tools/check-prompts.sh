#!/usr/bin/env bash
# No question of the program waits in an event loop of its own while what it acts on can
# go: questions open window-modal through UserPrompt::open and go on in a continuation.
# Prints every call that waits and is not listed below with its reason, and fails when
# there is one:
#   - Qt's static dialogs (QMessageBox::question and the like, QInputDialog::get...,
#     QFileDialog::get...), which all wait;
#   - UserPrompt::askAndWait outside the start's questions;
#   - exec() of a dialog, menu or event loop of the GUI program in a file not listed.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

# file: why a wait there is safe (nothing the caller holds can go meanwhile)
declare -A waitsAllowed=(
    # The question's own loop (UserPrompt::askAndWait).
    [src/gui/base/userprompt.cpp]=1
    # The start's questions, asked before any account or folder is set up.
    [src/gui/application_settings.cpp]=1
    [src/gui/accounts/accountmanager_legacy.cpp]=1
    # The application's own event loop.
    [src/gui/main.cpp]=1
    # A connection needs the user's verdict on a certificate before it goes on: one dialog
    # at a time, holding only the certificates it asks about.
    [src/gui/tls/ssldialogerrorhandler.cpp]=1
    # A proxy's password is needed before the request goes on; the loop holds only the
    # handler, which lives as long as the program.
    [src/gui/accounts/proxyauthhandler.cpp]=1
    # The file manager's conflict dialog: the folder is held by a guard, and the dialog's
    # solver looks at both files again when it acts.
    [src/gui/socketapi/socketapi_conflicts.cpp]=1
    # Windows that only show what they were given (the mnemonic, the legal notice), with
    # the window they belong to as parent.
    [src/gui/settings/accountencryptionpanel.cpp]=1
    [src/gui/settings/generalsettings.cpp]=1
    # The connection method of the wizard's first page: the wizard is not closed while a
    # modal window is over it.
    [src/gui/wizard/tamberlyconnectionmethoddialog.cpp]=1
)

failed=0
while IFS= read -r hit; do
    file="${hit%%:*}"
    code="${hit#*:*:}"
    # Comments name such calls too.
    [[ "$code" =~ ^[[:space:]]*(//|\*|/\*) ]] && continue
    if [[ -z "${waitsAllowed[$file]:-}" ]]; then
        echo "waits in an event loop of its own: $hit"
        failed=1
    fi
done < <(
    grep -rnE --include='*.cpp' --include='*.h' \
        -e 'QMessageBox::(information|warning|critical|question|about|aboutQt)\(' \
        -e 'QInputDialog::get[A-Za-z]+\(' \
        -e 'QFileDialog::get[A-Za-z]+\(' \
        -e 'UserPrompt::askAndWait\(' \
        src || true
    # The windows of the GUI program: a dialog's, a menu's or an event loop's exec.
    grep -rnE --include='*.cpp' --include='*.h' -e '\bexec\((\)|QCursor)' src/gui || true
)

if ((failed)); then
    echo "Open the question with UserPrompt::open and go on in its continuation, or list the file here with why nothing it holds can go while it waits."
    exit 1
fi
