import { ExternalLink } from "lucide-react";
import { useState } from "react";
import { toast } from "sonner";
import { jobsApi } from "../../data/jobs";
import { error_code, error_text } from "../../services/errors";
import { obj } from "../../services/json";
import { useServices } from "../../services/services";
import { Button } from "./Button";

export function focusFailureText(error: unknown): string {
  switch (error_code(error)) {
    case "not_found":
      return "这个任务已经结束了";
    case "busy":
      return "发布页还在打开，请稍等几秒";
    default:
      return error_text(error);
  }
}

// Brings the task's publishing page (a browser window the core runs) to the front.
export function OpenPublishPageButton({ jobId, size = "sm" }: { jobId: string; size?: "sm" | "xs" }) {
  const { core } = useServices();
  const [running, setRunning] = useState(false);

  const open = async () => {
    setRunning(true);
    try {
      const answer = await jobsApi(core).focusJob(jobId);
      if (obj(answer)?.ok === false) toast.info("请在任务栏里点闪烁的浏览器窗口");
    } catch (err) {
      toast.error(focusFailureText(err));
    } finally {
      setRunning(false);
    }
  };

  return (
    <Button variant="outline" size={size} disabled={running} onClick={() => void open()}>
      <ExternalLink aria-hidden="true" />
      打开发布页
    </Button>
  );
}
