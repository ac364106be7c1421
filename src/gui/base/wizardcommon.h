#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QVariant>

class QLabel;

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcWizard)

/// The look the account wizard's pages share with the web-flow credentials dialog.
namespace WizardCommon {
/// Error-label style; the label is hidden and keeps its space while hidden.
void initErrorLabel(QLabel *errorLabel);
/// A hint label's text at half opacity of the colour it inherits now; call it again when
/// the palette changes.
void customizeHintLabel(QLabel *label);
/// Branding media (a picture or rich text) in a label; nothing for empty media.
void setupCustomMedia(const QVariant &variant, QLabel *label);
/// A page's top and bottom branding media: both labels hidden, then each given the
/// branding's media of its place, when there is any.
void setupTopAndBottomMedia(QLabel *topLabel, QLabel *bottomLabel);
/// "<font ...>%1</font>" in the wizard's title colour; "%1" is left for the title.
QString titleTemplate();
QString subTitleTemplate();
} // namespace WizardCommon

} // namespace TBK
