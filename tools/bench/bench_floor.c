/* The floor of any client: a static program that does nothing. */
int main(void)
{
    return 0;
}
