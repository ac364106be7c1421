#pragma once

#include "vedurazerlib.h"

#include <QStringList>

namespace TBK {

/// The mnemonic word list and the random draw of a passphrase from it.
namespace WordList {

/// All 2048 words, in the standard order.
VEDURAZER_EXPORT QStringList allWords();
/// `count` distinct words (0 to 2048) drawn uniformly at random; an empty list when the
/// random-number generator fails or the count is out of range.
VEDURAZER_EXPORT QStringList getRandomWords(int count);
/// The words concatenated without separator.
VEDURAZER_EXPORT QString getUnifiedString(const QStringList &words);

} // namespace WordList
} // namespace TBK
