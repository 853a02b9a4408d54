import random
random.seed(42)
words=["ls","-la","drwxr-xr-x","total","README.md","src","build","2026-12-17","4096","main.cpp","git","status","modified:","origin/main","error:","warning:","│","─┼─","✓","漢字"]
out=[]
for r in range(30):
    line=""; col=0
    bg = random.random()<0.2
    while col<95:
        w=random.choice(words)
        width=sum(2 if ord(c)>0x3000 else 1 for c in w)
        if col+width+1>99: break
        sgr=[str(random.choice([31,32,33,34,35,36,37,91,92,93,94,95,96,97,39]))]
        if random.random()<0.2: sgr.append("1")
        if random.random()<0.05: sgr.append("4")
        if bg and random.random()<0.5: sgr.append("44")
        line+="\x1b[%sm%s\x1b[0m "%(";".join(sgr),w); col+=width+1
    out.append(line)
print("\r\n".join(out),end="")
