// vorn: walks a media tree and reports what it finds.
#include "main/app.h"

int main(int argc, char** argv) { return vorn::app::Main(argc, argv); }
