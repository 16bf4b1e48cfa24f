// Graph rewrites of the ARM environment, run once by the builder before the first preparation.
//
//   rewrite               pattern                                         result
//   in-place activation   P -> X -> Act -> Y, X read by Act only          P writes Y, Act runs in place on Y
//   swish / hard-swish    X -> Sigmoid|HardSigmoid -> Y, Mul(X, Y) -> Z   one in-place Swish|HardSwish on X,
//                                                                          readers of Z read X, Mul disabled
//   shuffle-split         Concat(A, B) -> Shuffle -> Split -> (Y0, Y1)    one ShuffleSplit2(A, B) -> (Y0, Y1)
//                                                                          inserted before the shuffle
//   in-place operator     Add|Mul(.., X, ..) -> Y, X needed by no later   the operator writes X, readers of Y
//                         layer, X shaped like Y                           read X, layers in place on Y run
//                                                                          on X
//
// "Needed by no later layer": no consumer of X, no reader of a reshape view of X (through chains of
// reshapes) and no layer running in place on X comes after the operator (collectReaders).
// A rewrite leaves the graph as it is when its pattern does not match. Beyond the patterns above, no
// rewrite stops writing or overwrites a graph output, overwrites a tensor that no layer writes (graph
// input, constant) or writes through a reshape's view of another tensor. Every rewrite leaves the
// `consumers` list of each live tensor naming the layers that read it (an activation running in place
// on its producer's output is listed among that producer's `inplaceFollowers` instead).
#pragma once

namespace face_roi {

class Net;

// Suffix of the name of a shuffle-split layer after the name of the shuffle it replaces.
extern const char* const kShuffleSplitSuffix;

// Shapes every layer and numbers it by list position, then applies the rewrites and inserts the
// shuffle-split layers immediately before the shuffles they replace. Always true.
bool optimizeArmGraph(Net& net);

}  // namespace face_roi
