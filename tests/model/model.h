// Independent model of the eleven exports (written separately from the
// kernels, for cross-checking). Filled in by the model's author.
#pragma once
