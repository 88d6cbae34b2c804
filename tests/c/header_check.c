/* Compiled as plain C against the shared library: the header must stay valid C. */
#include "pontivex.h"

#include <stdio.h>

int main(void) {
    printf("pontivex.h compiles as C\n");
    return 0;
}
