// On Windows no copies are kept: every file reply reads its file.
#include "api/file_copy.h"

namespace mirel {

bool FileCopies::supported() { return false; }

std::shared_ptr<const SealedCopy> SealedCopy::make(std::string_view) { return nullptr; }

SealedCopy::~SealedCopy() = default;

}  // namespace mirel
