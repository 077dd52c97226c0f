/* Scrambles a sound file with libplomert: plomert_example in.wav out.wav [k] */
#include <plomert/plomert.h>
#include <stdio.h>
#include <stdlib.h>

/* Carries one status through reading, analysis, planning and rendering: each step runs only while
   it is 0, so the first failure skips the rest and decides the exit code. */
int main(int argc, char** argv) {
    if (argc < 3)
        return fprintf(stderr, "usage: %s in.wav out.wav [k]\n", argv[0]), 2;
    plomert_handle* h = plomert_create();
    plomert_plan* plan = NULL;
    plomert_settings s;
    plomert_settings_init(&s);
    s.k = argc > 3 ? atoi(argv[3]) : 30;
    int status = plomert_read_source(h, argv[1], &s);
    status = status ? status : plomert_analyse(h, &s);
    status = status ? status : plomert_make_plan(h, "scr", s.factor, s.seed, 1, &plan);
    status = status ? status : plomert_render_file(h, plan, &s, argv[2]);
    if (status != PLOMERT_OK)
        fprintf(stderr, "%s\n", plomert_message(h));
    plomert_plan_destroy(plan);
    /* The handle owns the message text, so this comes after the message is printed. */
    plomert_destroy(h);
    return status == PLOMERT_OK ? 0 : 1;
}
