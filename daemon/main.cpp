// tolvanQvp2p_pro: the tunnel daemon (see qvch.h).
#include "qvch.h"

int main(int argc, char **argv) { return qvch_main(argc, argv); }
