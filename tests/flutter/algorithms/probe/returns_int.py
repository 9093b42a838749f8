def process(text: str) -> int:
    return len(text)
