/* The exchange of one quiet run made with the same calls as ihm, as a plain
 * C program: what ihm is measured against, built twice, linked the ordinary
 * dynamic way (bench_plain) and statically as ihm is (bench_plain_static). */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    char answer[128];
    if (argc != 2)
        return 255;
    if (mkfifo(LANCEUR_IHM_FIFO, 0644) != 0) {
        perror("mkfifo");
        return 1;
    }
    int fd = open(IHM_LANCEUR_FIFO, O_WRONLY);
    if (fd < 0) {
        perror("open");
        unlink(LANCEUR_IHM_FIFO);
        return 255;
    }
    FILE *f = fdopen(fd, "w");
    fputs(argv[1], f);
    fclose(f);
    fd = open(LANCEUR_IHM_FIFO, O_RDWR);
    f = fdopen(fd, "r");
    if (fgets(answer, sizeof answer, f) == NULL)
        answer[0] = '\0';
    int res = atoi(answer);
    fclose(f);
    unlink(LANCEUR_IHM_FIFO);
    printf("%d\n", res);
    return res;
}
