/*
 * Defines Evaluator's virtual destructor out of line, in one translation unit.
 */
#include "goaleval/goaleval.h"

namespace qm::goaleval {

Evaluator::~Evaluator() = default;

}  // namespace qm::goaleval
