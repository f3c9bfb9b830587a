// SOLOPAGE: the single-window listing viewer, the viewer's one-window form.
#include "viewer/run.h"

int main(int argc, char** argv) { return viewer::RunViewerProgram(argc, argv, viewer::ViewerKind::Solo); }
