// On Windows no copies are kept: every file reply reads its file.
#include "api/file_copy.h"

namespace mirel {

bool FileCopies::supported() { return false; }

std::string FileCopies::defaultFolder() { return {}; }

bool stampsFineTimes(long) { return false; }

bool FileCopies::onFineTimes(const std::string&) { return false; }

std::shared_ptr<const KeptCopy> KeptCopy::make(std::string_view, const std::string&) { return nullptr; }

KeptCopy::~KeptCopy() = default;

}  // namespace mirel
