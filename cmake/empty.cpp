// Stand-in source, so that the front-end library still has one when the tree
// has no top-level front-end files.
