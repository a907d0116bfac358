/* Shared by the test meta reader "exitmeta" and its tests. */
#ifndef VUR_TEST_EXITMETA_H
#define VUR_TEST_EXITMETA_H

/* The status a process leaves with when its libraries' destructors ran while
 * a parse thread was held in the reader. */
enum { kExitmetaDestroyedUnderParse = 86 };

#endif
