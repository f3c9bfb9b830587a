// TWINPAGE: the two-window listing viewer.
#include "viewer/run.h"

int main(int argc, char** argv) { return viewer::RunViewerProgram(argc, argv, viewer::ViewerKind::Twin); }
